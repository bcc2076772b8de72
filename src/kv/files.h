// Files written whole: readers see the old file or the new one, never a part.
#pragma once
#include <string>
#include <string_view>

namespace kv {

// Writes `text` to a temporary part in `dir` (bytes as kv::fs_path gives them; empty for the working
// folder), flushes it to disk and moves it over `name`, then flushes the folder. Parts that a
// process killed mid-write left in the folder are removed by the next write there. Failures raise
// the host's OSError for the file's own path.
void replace_file(const std::string& dir, std::string_view name, std::string_view text);

// Whether the process `pid` (a writer named in a temporary's name) may still run: true unless the
// system says no such process exists. Our own pid is always running.
bool process_running(long pid);

// "<pid>-<serial>": put in a temporary's name, it is unique among this process's writers and names
// the writer, so a later one can tell a leftover of a killed writer. tag_writer reads the pid back
// from exactly such a tag, 0 for any other text.
std::string writer_tag();
long tag_writer(std::string_view tag);

}  // namespace kv
