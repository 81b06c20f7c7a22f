/*
 * Hands the command line and a backend loader to run_with_shell, whose result becomes the exit
 * status.
 */
#include "app/app.h"
#include "app/backend_loader.h"

int main(int argc, char** argv) {
  return corvane::app::run_with_shell(argc, argv, corvane::app::load_backend_beside_executable);
}
