/* The engine library's own translation unit. Everything it exports comes
 * from the engine's archives, linked whole; compiling the public header here
 * as C keeps it valid C for every host that builds against the library. */
#include "tavrix.h"
