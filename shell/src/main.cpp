/*
 * Hands the whole program to run(), whose result becomes the exit status.
 */
#include "shell/src/lib/run.hpp"

int main() {
  return selvarin::shell::run();
}
