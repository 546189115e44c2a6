/*
 * Runs the UI host, giving it the shell's factory as its application.
 */
#include "application/shell.h"
#include "ui_host/run.h"

int main(int argc, char** argv) {
  return tervalon::desktop::run(argc, argv, tervalon::desktop::make_application);
}
