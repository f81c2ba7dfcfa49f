// The "dump" sound device: a text log of every SID register store and, once
// per frame, the engine's state ("zekosnd.sid" unless the argument names
// one).
#pragma once

int sounddev_dump_init();
