// The "speed" sound device: accepts samples and drops them.
#pragma once

int sounddev_speed_init();
