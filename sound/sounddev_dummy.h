// The "dummy" sound device: accepts samples and drops them.
#pragma once

int sounddev_dummy_init();
