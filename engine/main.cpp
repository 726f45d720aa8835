// The phone engine process entry.

#include "engine/engine_main.h"

int main() { return oxae::engineMain(); }
