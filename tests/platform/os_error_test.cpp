/*
 * Checks how the engine's error codes are derived from errno: 0 gives 0, related errors share one
 * code (the ENOENT and ENOTDIR group, the EACCES, EPERM, EEXIST and EWOULDBLOCK group), and an
 * errno the table does not list, such as 12345, falls to 11047. Also checks that LastErrno returns
 * the calling thread's errno.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace varsek::platform {
namespace {

TEST(OsErrorTest, MapsErrnoToEngineCodes) {
  const struct {
    int error;
    int code;
  } cases[] = {
      {0, 0},          {ENOENT, 11010},  {ENOTDIR, 11010}, {EMFILE, 11012},      {ENFILE, 11012},
      {EACCES, 11013}, {EPERM, 11013},   {EEXIST, 11013},  {EWOULDBLOCK, 11013}, {EAGAIN, 11013},
      {EROFS, 11013},  {ETXTBSY, 11013}, {EBADF, 11014},   {ENOMEM, 11016},      {ENODEV, 11023},
      {ENXIO, 11023},  {EXDEV, 11025},   {EIO, 11047},     {ENOSPC, 11047},      {EISDIR, 11047},
      {EINVAL, 11047}, {ENOLCK, 11047},  {12345, 11047},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineCodeOfErrno(c.error), c.code) << "errno " << c.error;
}

TEST(OsErrorTest, LastErrnoReadsTheThreadsErrno) {
  errno = ENOENT;
  EXPECT_EQ(LastErrno(), ENOENT);
}

}  // namespace
}  // namespace varsek::platform
