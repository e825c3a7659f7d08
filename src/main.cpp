// The program's entry: everything is built by the start-up routine.
#include "app/startup.h"

int main() { return koru::run(); }
