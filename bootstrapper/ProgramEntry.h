#pragma once
// The program's start, before any other work and before other threads:
// the core, archive and streaming start-up steps in their fixed order.  The
// program's main (the window shell's and the headless runner's) calls it
// first.  The user's file-creation mask is kept: what must be open to other
// users is given its modes where it is created.

namespace Bootstrapper {

// Runs once; later calls do nothing.  Never fails.
void InitializeProcess();

}  // namespace Bootstrapper
