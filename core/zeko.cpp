/*
 * Passes the command line to main_program inside Allegro's portable main wrapper.
 */
#include <allegro.h>

#include "core/main.h"

int main(int argc, char **argv)
{
    return main_program(argc, argv);
}
END_OF_MAIN()
