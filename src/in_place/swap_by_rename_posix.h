#ifndef DEDUPE_IN_PLACE_SWAP_BY_RENAME_POSIX_H_
#define DEDUPE_IN_PLACE_SWAP_BY_RENAME_POSIX_H_

// Swapping two files between the place and a name beside it where the file
// system cannot exchange two names in one step (FUSE, NFS, CIFS, 9p).
//
// A rename over the place would replace whatever is there at that instant,
// a file another program saved a moment before among them. So the place is
// emptied first, by a rename that moves whatever it holds aside, and the
// incoming file is then linked into the place, which fails where a file was
// saved in the instant the place stood empty: that file stays. Only where
// the file system makes no hard links is the incoming file renamed in after
// a check, and a save in that instant replaced. A reader finds no file in
// the place for that instant, and a writer that opens it without creating
// it fails: neither loses anything.

#include <string>

#include "in_place/replacement_file.h"
#include "platform/platform.h"

// Gives the file under `from` in `folder` the name `to`, which must be
// free: a file another program put there meanwhile is never replaced
// (EEXIST). Where the file system can say so neither by the rename itself
// nor by a hard link, the name is checked first and then taken.
bool put_in_free_place(int folder, const std::string& from, const std::string& to);

struct Swap {
  // What came out of the place, under a name beside it made from `given`
  // ("outfile.euc.XXXXXX"); empty when nothing did.
  std::string aside;
  // Whether that is the file expected there.
  bool aside_is_expected = false;
};

// Puts the file named `incoming` in `folder` into the place `name`,
// provided the place holds `expected`, which goes aside. kDone: `incoming`
// is in the place and no longer under its own name, `expected` aside.
// kChanged: the place held another file, which went back (or, where it
// could not, lies aside), or another program saved a file in the place
// meanwhile, which stays, `expected` aside. kFailed: `*error`, and the
// place holds `expected` again.
ReplacementFile::Outcome swap_by_rename(int folder, const std::string& name,
                                        const std::string& incoming,
                                        const FileIdentity& expected, const std::string& given,
                                        Swap* swap, SystemError* error);

#endif  // DEDUPE_IN_PLACE_SWAP_BY_RENAME_POSIX_H_
