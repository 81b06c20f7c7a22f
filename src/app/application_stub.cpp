/*
 * Ignores its arguments and reports success with exit status 0.
 */
#include "app/application.h"
namespace corvane::app {
int run_application(int, char**) { return 0; }
}
