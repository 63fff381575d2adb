// Opening below a folder: links followed while they stay inside (or lead back in), nothing
// outside ever opened, by the kernel's way and by the step-by-step walk alike, also while a
// writer in the folder swaps an entry for a link out.
#include "base/beneath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <variant>

#include "base/files.h"
#include "base/paths.h"
#include "support/other_namespace.h"
#include "support/swap_loop.h"
#include "support/temp_dir.h"

namespace lunso::base {
namespace {

using Opened = std::variant<std::string, int>;

class Beneath : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_made.path().empty());
    m_root = m_made / "root";
    m_outside = m_made / "outside";
    ASSERT_EQ(::mkdir(m_root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m_outside.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(in("sub").c_str(), 0755), 0);
    write(in("a.txt"), "a");
    write(in("sub/b.txt"), "b");
    write(m_outside + "/secret", "secret");
    link("rel-in", "sub/b.txt");
    link("sub/up", "../a.txt");
    link("dirlink", "sub");
    link("abs-in", in("a.txt"));
    link("out-and-back", "../root/a.txt");
    link("out", "../outside/secret");
    link("abs-out", m_outside + "/secret");
    link("outdir", m_outside);
    link("loop", "loop");
    link("dangling", "nowhere");
    m_root_fd = Fd(::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(m_root_fd);
  }

  std::string in(const std::string& rel) const { return m_root + "/" + rel; }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  void link(const std::string& rel, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), in(rel).c_str()), 0) << rel;
  }

  // The content of what was opened, or the errno.
  Opened opened(std::string_view rel, int flags = O_RDONLY, Links links = Links::Follow) {
    auto fd = open_beneath(m_root_fd.get(), rel, flags, GetParam(), links);
    if (!fd) return fd.error();
    auto text = read_all<std::string>(fd->get());
    return text ? *text : "<unreadable>";
  }

  test_support::TempDir m_made{"lunso-beneath"};
  std::string m_root;
  std::string m_outside;
  Fd m_root_fd;
};

TEST_P(Beneath, FollowsOnlyWhatLiesInside) {
  const struct {
    std::string rel;
    Opened expected;
    Opened refusing_links;  // with Links::Refuse
  } cases[] = {
      {"a.txt", "a", "a"},
      {"sub/b.txt", "b", "b"},
      {"./sub//b.txt", "b", "b"},
      {"rel-in", "b", ELOOP},
      {"sub/up", "a", ELOOP},
      {"dirlink/b.txt", "b", ELOOP},
      {"sub/../a.txt", "a", "a"},
      // Ways that leave the root count when what they reach lies in it after all.
      {"abs-in", "a", ELOOP},
      {"out-and-back", "a", ELOOP},
      {"out", EXDEV, ELOOP},
      {"abs-out", EXDEV, ELOOP},
      {"outdir/secret", EXDEV, ELOOP},
      {"../outside/secret", EXDEV, EXDEV},
      {m_outside + "/secret", EXDEV, EXDEV},
      {"missing", ENOENT, ENOENT},
      {"dangling", ENOENT, ELOOP},
      {"sub/missing/x", ENOENT, ENOENT},
      {"loop", ELOOP, ELOOP},
      {"a.txt/", ENOTDIR, ENOTDIR},
      {"a.txt/x", ENOTDIR, ENOTDIR},
      {std::string("a.txt\0x", 7), EINVAL, EINVAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opened(c.rel), c.expected) << c.rel;
    EXPECT_EQ(opened(c.rel, O_RDONLY, Links::Refuse), c.refusing_links) << c.rel << ", refusing links";
  }
}

TEST_P(Beneath, FlagsAreThoseAskedFor) {
  const Resolver resolver = GetParam();
  struct stat st {};
  // The root itself, as a folder.
  for (std::string_view rel : {"", ".", "sub/.."}) {
    auto root = open_beneath(m_root_fd.get(), rel, O_PATH | O_DIRECTORY, resolver);
    ASSERT_TRUE(root) << rel;
    EXPECT_EQ(fd_path(root->get()), canonicalize(m_root)) << rel;
  }
  // O_NOFOLLOW leaves a link in the last component as it is.
  auto held = open_beneath(m_root_fd.get(), "rel-in", O_PATH | O_NOFOLLOW, resolver);
  ASSERT_TRUE(held);
  ASSERT_EQ(::fstat(held->get(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(opened("rel-in", O_RDONLY | O_NOFOLLOW), Opened(ELOOP));
  // Refusing links, a link asked for as itself is still handed out; one on the way is not.
  auto link_itself = open_beneath(m_root_fd.get(), "rel-in", O_PATH | O_NOFOLLOW, resolver, Links::Refuse);
  ASSERT_TRUE(link_itself);
  ASSERT_EQ(::fstat(link_itself->get(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(opened("dirlink", O_RDONLY | O_DIRECTORY, Links::Refuse), Opened(ELOOP));
  EXPECT_EQ(opened("sub", O_RDONLY | O_DIRECTORY), Opened("<unreadable>"));
  EXPECT_EQ(opened("a.txt", O_RDONLY | O_DIRECTORY), Opened(ENOTDIR));
  EXPECT_EQ(opened("abs-in", O_RDONLY | O_DIRECTORY), Opened(ENOTDIR));
  // Creating is the *at calls' work, in a folder opened here.
  EXPECT_EQ(opened("new.txt", O_WRONLY | O_CREAT), Opened(EINVAL));
  EXPECT_FALSE(path_exists(in("new.txt")));
  // Opened for writing, and close-on-exec.
  auto written = open_beneath(m_root_fd.get(), "rel-in", O_WRONLY | O_TRUNC, resolver);
  ASSERT_TRUE(written);
  EXPECT_EQ(::fcntl(written->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE(write_fully(written->get(), "B", 1));
  EXPECT_EQ(read_file(in("sub/b.txt")), "B");
}

// A writer in the root swaps a file for a link out, over and over: every open gets the file
// inside or fails, never the secret.
TEST_P(Beneath, SwapRaceNeverReachesOutside) {
  write(in("race"), "inside");
  link("race.swap", m_outside + "/secret");
  link("racedir.swap", m_outside);
  ASSERT_EQ(::mkdir(in("racedir").c_str(), 0755), 0);
  write(in("racedir/secret"), "inside");
  std::uint64_t inside = 0;
  std::uint64_t outside = 0;
  {
    test_support::SwapLoop file(in("race"), in("race.swap"));
    test_support::SwapLoop folder(in("racedir"), in("racedir.swap"));
    test_support::repeat_for(std::chrono::milliseconds(500), [&] {
      for (std::string_view rel : {"race", "racedir/secret"}) {
        auto got = opened(rel);
        const std::string* text = std::get_if<std::string>(&got);
        if (text && *text == "inside") ++inside;
        if (text && *text == "secret") ++outside;
      }
    });
    ASSERT_EQ(file.error(), 0);
    ASSERT_EQ(folder.error(), 0);
  }
  EXPECT_EQ(outside, 0u);
  EXPECT_GT(inside, 0u);
}

// A neighbour's mount namespace shows the outside folder over "sub". Reached through its
// /proc/<pid>/root, the outside secret is named "<root>/sub/secret", a place in the root where
// another file lies here: neither the name nor a magic link of /proc decides.
TEST_P(Beneath, NothingThroughAnotherMountNamespace) {
  write(in("sub/secret"), "inside");
  test_support::OtherNamespace other(m_outside, in("sub"));
  if (!other.ready()) GTEST_SKIP() << test_support::kNoNamespaces;
  link("ns-file", other.seen_from_here(in("sub/secret")));
  link("ns-dir", other.seen_from_here(in("sub")));
  link("ns-same", other.seen_from_here(in("a.txt")));  // the very file, yet through a magic link
  link("self-root", "/proc/self/root" + in("a.txt"));
  link("self-cwd", "/proc/self/cwd");
  for (std::string_view rel : {"ns-file", "ns-dir/secret", "ns-same", "self-root", "self-cwd/x"}) {
    EXPECT_EQ(opened(rel), Opened(ELOOP)) << rel;
    EXPECT_EQ(opened(rel, O_PATH), Opened(ELOOP)) << rel << ", held as a path";
  }
  EXPECT_EQ(opened("ns-dir", O_RDONLY | O_DIRECTORY), Opened(ELOOP));
  // A way out and back in without /proc still counts.
  EXPECT_EQ(opened("abs-in"), Opened("a"));
  EXPECT_EQ(opened("sub/secret"), Opened("inside"));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, Beneath, ::testing::Values(Resolver::Kernel, Resolver::Steps),
                         [](const ::testing::TestParamInfo<Resolver>& info) {
                           return info.param == Resolver::Kernel ? "Kernel" : "Steps";
                         });

TEST(FdPath, NamesWhereTheFileLies) {
  const test_support::TempDir made("lunso-beneath");
  const std::string file = made / "f";
  std::ofstream(file) << "x";
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(fd_path(fd.get()), canonicalize(file));
  // Moved meanwhile: the descriptor's file, wherever it now is.
  ASSERT_EQ(::rename(file.c_str(), (made / "g").c_str()), 0);
  EXPECT_EQ(fd_path(fd.get()), canonicalize(made / "g"));
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  const auto none = fd_path(read_end.get());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), EINVAL);
}

} // namespace
} // namespace lunso::base
