// uninstall: removes the installed package. Whatever its arguments, it
// starts the removal and returns at once.
#include "uninstall/Uninstall.h"

int main() { return uninstall::Run(uninstall::SpawnDetached); }
