#pragma once
// How soon `inbox --wait` returns once a message is renamed into the inbox, beside a raw
// inotify reader doing the least the same job needs.

namespace bench {

// Registers inbox_wait/mirl and inbox_wait/baseline (manual time: rename to return).
void register_inbox_wait();

}  // namespace bench
