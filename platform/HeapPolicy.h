#pragma once
// The C library heap's policy for a program that moves bulk data through its queues.
namespace velmora {

// Keeps up to a channel's receive window (4 MiB) of freed memory at the top of each heap
// for reuse instead of handing it back to the kernel at once. A payload buffer is allocated
// on a carrier's queue and freed on the connection's that wrote it; with the default
// threshold (128 KiB) the carrier's heap gave those pages back and took them again, zeroed,
// for every few frames. Call once, first thing in main.
void keepFreedHeapForReuse();

}  // namespace velmora
