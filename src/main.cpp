#include "app/app.h"
#include "shell/linux/linux_shell.h"

int main(int argc, char** argv) {
  return corvane::app::run_with_shell(argc, argv, [] { return corvane::shell::linux_backend::make_linux_shell(); });
}
