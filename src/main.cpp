// The program's entry: everything is built by the start-up routine.
#include "lib/startup.h"

int main() { return koru::run(); }
