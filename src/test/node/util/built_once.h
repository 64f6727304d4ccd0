#ifndef VORLENT_TEST_NODE_UTIL_BUILT_ONCE_H
#define VORLENT_TEST_NODE_UTIL_BUILT_ONCE_H

#include <primitives/block.h>
#include <streams.h>
#include <util/fs.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_chain {

/**
 * The file that `write` fills, made once per build of this test binary. Every suite runs in a
 * process of its own (and any one test may be run alone), so data that takes seconds to make (a
 * mined chain) is made by the first process that asks and read from the file by every later
 * one, whatever their order.
 * The file sits in the test cache (the build tree's, or one that several builds share) under a
 * name that holds the binary's name (not for a file made for every binary) and the digest of
 * the sources it was built from, so a change to any source makes it anew and another build of
 * the same sources reads it (without the digest, the binary's identity: device, inode, size and
 * modification time). A writer
 * holds the cache's lock, which concurrent askers wait for, and renames a whole file into
 * place. Where the cache cannot be made, the file is made in a directory of the process.
 * `name` is a plain file name; files of that name from other sources are removed.
 */
/** Who reads a file made once: the binary that made it, or every test binary built from the same
 *  sources (the maker is then code they share, which makes the same data in each). */
enum class MadeFor { THIS_BINARY, EVERY_BINARY };

fs::path BuiltOnce(const std::string& name, const std::function<void(AutoFile&)>& write,
                   MadeFor made_for = MadeFor::THIS_BINARY);

/** Blocks as such a file holds them: their count, then each with its witness data. */
void WriteBlocks(AutoFile& file, const std::vector<std::shared_ptr<const CBlock>>& blocks);
std::vector<std::shared_ptr<const CBlock>> ReadBlocks(AutoFile& file);

} // namespace test_chain

#endif // VORLENT_TEST_NODE_UTIL_BUILT_ONCE_H
