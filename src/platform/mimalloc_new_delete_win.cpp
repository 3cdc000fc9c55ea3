// Linked into the Windows executable only: a static mimalloc cannot take over malloc there, so
// it takes over operator new and delete, which is where the agent's allocations go.
#include <mimalloc-new-delete.h>
