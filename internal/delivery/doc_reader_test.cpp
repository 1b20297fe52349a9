/*
 * Checks that the reader returns a job's documents whole and in order, over a real loopback
 * connection. A writer thread plays the print system and sends the job in timed pieces, while the
 * reader and the job's spooling run as two coroutines on the calling thread. readDocuments gathers
 * what was read, and the tests compare it with the documents that were joined to make the job.
 */
#include "internal/delivery/doc_reader.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>

#include "internal/base/file.h"
#include "internal/base/task.h"
#include "internal/base/testing/scratch.h"
#include "internal/remote/testing/print_client.h"

namespace delivery {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace remote::testing;

// Comes to 75 bytes plus body and filler. The same arguments must give the same bytes, as a test
// builds its document again to compare.
std::string pdf(const std::string& body, size_t filler) {
  return "%PDF-1.7\n1 0 obj\n<< /Body (" + body + ") >>\nstream\n" + RandomBytes(filler, body.size()) +
         "\nendstream\nendobj\nstartxref\n9\n%%EOF\n";
}

struct docs {
  std::vector<std::string> got;  // each document as read
  std::vector<bool> endsJob;
  std::string copy;              // the job's copy, once spooled whole
  int readyWaits = 0;            // how often the reader found nothing to read
};

// The print system sends `data` in pieces of `piece` bytes, pausing between
// them; the job is spooled into a copy (or not) and read document by
// document.
docs readDocuments(const std::string& data, size_t piece, bool withCopy, bool split = true) {
  base::testing::TempDir dir;
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket printSystem(ioc);
  // Completes before accept is called, because the kernel finishes the handshake for a listening
  // socket; one thread can therefore do both.
  printSystem.connect(acc.local_endpoint());
  tcp::socket local = acc.accept();
  std::thread writer([&] {
    boost::system::error_code ec;
    for (size_t off = 0; off < data.size() && !ec; off += piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      asio::write(printSystem, asio::buffer(data.data() + off, std::min(piece, data.size() - off)), ec);
    }
    // Closing the sending side is what tells the job that its data has ended.
    printSystem.shutdown(tcp::socket::shutdown_send, ec);
  });

  docs out;
  jobCtl ctl;
  localJob job(local, std::chrono::seconds(10), ctl);
  if (withCopy) {
    EXPECT_TRUE(job.StartCopy(dir.path() + "/job-"));
  }
  docReader reader(job, split);
  // Both lambdas stay in named variables until ioc.run() returns: a lambda's coroutine reaches its
  // captures through the lambda object, which must outlive it.
  auto read = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(5000);
    for (;;) {
      std::string doc;
      for (;;) {
        if (!reader.Ready()) {
          ++out.readyWaits;
          co_await reader.WaitReady();
        }
        auto n = co_await reader.Read(buf.data(), buf.size());
        EXPECT_TRUE(n) << n.error().message();
        if (!n || *n == 0) break;
        doc.append(buf.data(), *n);
      }
      out.got.push_back(doc);
      // Asked before Next, which moves on to the following document and so changes the answer.
      out.endsJob.push_back(reader.EndsTheJob());
      auto next = co_await reader.Next();
      EXPECT_TRUE(next);
      if (!next || !*next) break;
    }
    job.EndSpool();
  };
  // Ends only when both are done, so the copy is not looked at while spooling still runs.
  auto run = [&]() -> asio::awaitable<void> { co_await (read() && job.Spool(nullptr)); };
  auto done = base::SpawnFuture(ioc.get_executor(), run());
  ioc.run();
  writer.join();
  // Comes after ioc.run(), since the coroutines advance only inside it; waiting earlier on this
  // thread would hang.
  done.get();
  EXPECT_TRUE(job.Complete());
  if (withCopy) out.copy = base::ReadFile(job.CopyPath()).value_or("");
  return out;
}

TEST(DocReader, GivesEachDocumentOfAJobInTurn) {
  // The first two documents are 70076 and 376 bytes, so with 64 KiB pieces the second piece sent
  // holds both seams, at 70076 and 70452.
  const std::vector<std::string> big{pdf("a", 70000), pdf("b", 300), pdf("c", 200000)};
  // Each is 86 bytes, so with pieces of 3 the one at offset 84 carries the last two bytes of the
  // first document and only the opening % of the second. Pieces of 1 break up every marker.
  const std::vector<std::string> small{pdf("x", 10), pdf("y", 10)};
  const struct {
    const std::vector<std::string>* docs;
    size_t piece;
  } cases[] = {{&big, 1000}, {&big, 64 * 1024}, {&small, 3}, {&small, 1}};
  for (bool withCopy : {true, false}) {
    for (const auto& c : cases) {
      std::string job;
      for (const auto& d : *c.docs) job += d;
      auto r = readDocuments(job, c.piece, withCopy);
      ASSERT_EQ(r.got.size(), c.docs->size()) << "copy " << withCopy << ", pieces of " << c.piece;
      for (size_t i = 0; i < c.docs->size(); ++i) EXPECT_TRUE(r.got[i] == (*c.docs)[i]) << "document " << i;
      // Only the last document may report that it ended with the job; the earlier ones end at a
      // seam.
      std::vector<bool> ends(c.docs->size(), false);
      ends.back() = true;
      EXPECT_EQ(r.endsJob, ends);
      if (withCopy) {
        EXPECT_TRUE(r.copy == job) << "the copy holds the whole job";
      }
    }
  }
}

TEST(DocReader, DataThatIsNoPDFIsOneDocument) {
  // The job does not begin with a PDF header, so the two PDFs inside it must not be taken for
  // documents of their own.
  const std::string raw = "\x1b%-12345X@PJL\n" + pdf("a", 100) + pdf("b", 100);
  auto r = readDocuments(raw, 700, true);
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_TRUE(r.got[0] == raw);
  // A raw queue's data is never split, PDF or not.
  auto unsplit = readDocuments(pdf("a", 100) + pdf("b", 100), 700, true, false);
  ASSERT_EQ(unsplit.got.size(), 1u);
}

TEST(DocReader, TellsWhenNothingIsThereYet) {
  // Pieces that come slower than they are read: the reader says so, and
  // waiting for it consumes nothing.
  auto r = readDocuments(pdf("a", 20000), 1000, true);
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_TRUE(r.got[0] == pdf("a", 20000)) << r.got[0].size() << " vs " << pdf("a", 20000).size() << " first diff at "
      << std::mismatch(r.got[0].begin(), r.got[0].end(), pdf("a", 20000).begin()).first - r.got[0].begin();
  // 20076 bytes go out in 21 pieces at least 2 ms apart, so the reader has to run dry at least
  // once.
  EXPECT_GT(r.readyWaits, 0);
}

}  // namespace
}  // namespace delivery
