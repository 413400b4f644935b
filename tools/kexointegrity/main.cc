/*
 * Hands the process's command line to kexointegrity::Main.
 */
#include "tools/kexointegrity/kexointegrity.h"

// If Main returns, the exit status is 0.
int main(int argc, char** argv) { kexointegrity::Main(argc, argv); }
