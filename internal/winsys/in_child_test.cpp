// Code that a test runs in a forked child (inside namespaces it enters
// there) ends with the child, whatever it throws: the child is a copy of
// the test, and an exception leaving it would unwind the copy of the test's
// stack and run the destructors of the test's objects a second time (a
// computer's service stopped, its folder removed) while the test goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "internal/winsys/testing/netns.h"

namespace {

// Writes one byte to a pipe when destroyed: how many bytes arrive tells in
// how many processes it was destroyed.
struct Witness {
  int fd;
  ~Witness() { (void)!::write(fd, "d", 1); }
};

TEST(InChild, WhatTheChildThrowsOrCannotEnterEndsThereWithItsReason) {
  static const struct {
    const char* name;
    bool enters;
    bool throws;
    const char* error;  // in ChildResult::error; "" for success
  } cases[] = {
      {.name = "returns", .enters = true, .throws = false, .error = ""},
      {.name = "throws", .enters = true, .throws = true, .error = "connect: Connection refused"},
      {.name = "cannot enter", .enters = false, .throws = false, .error = "no such namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    nstest::ChildResult r;
    {
      Witness w{fds[1]};
      r = nstest::InChild(
          [&](std::string* why) {
            if (!c.enters) *why = "no such namespace";
            return c.enters;
          },
          [&]() -> std::string {
            if (c.throws) throw std::runtime_error("connect: Connection refused");
            return "the page's answer";
          });
    }
    ::close(fds[1]);
    std::string destroyed;
    char buf[16];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) destroyed.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);

    EXPECT_EQ(destroyed, "d") << "the test's object was destroyed in the child too";
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.out, "the page's answer");
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
  }
}

}  // namespace
