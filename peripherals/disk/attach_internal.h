// Test seams of attach: used by the tests and the test drivers only.
#pragma once

struct diskimage_t;

// The layers an image of unit 8 or 9 is offered to, in this order.
enum attach_layer_t {
    ATTACH_LAYER_DRIVE = 0,
    ATTACH_LAYER_VDRIVE = 1,
    ATTACH_LAYER_FDC = 2,
    ATTACH_LAYER_WD1770 = 3,
};

// Replaces a layer of units 8 and 9 (null functions: the layer is absent;
// the virtual drive keeps serving units 10 and 11). attach: 0 accepts.
void attach_set_layer_for_tests(int layer, int (*attach)(diskimage_t *image, unsigned int unit),
                                void (*detach)(diskimage_t *image, unsigned int unit));

// Detaches every image and forgets the units, the layers and the settings.
void attach_reset_for_tests();
