// quicdial end to end through a lossy UDP relay (support/lossy_relay.hpp) in front of
// h3testserver: many small requests at once while datagrams are lost both ways. Every
// request must end exactly once, whole and without error, and none may go without
// progress for longer than loss recovery explains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_helpers.hpp"
#include "support/fault_helpers.hpp"
#include "support/lossy_relay.hpp"
#include "support/test_server.hpp"

namespace quicdial::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Mix: the requests of a run take these in turn: bodies of every size class the relay
// sees in one datagram or a few, an upload, and the empty body.
struct Kind {
  const char* path;
  const char* method;
  std::size_t request_body;
  std::size_t response_body;
};
constexpr Kind kMix[] = {
    {"/bytes/0", "GET", 0, 0},   {"/bytes/100", "GET", 0, 100}, {"/bytes/3000", "GET", 0, 3000},
    {"/echo", "POST", 700, 700}, {"/bytes/100", "GET", 0, 100},
};

// kOptions: the connection options of every request, so that all share one pool entry.
const Json kOptions = {{"insecure", true}, {"idleTimeoutMs", 30000}};

// LossRun: what one run through the relay showed.
struct LossRun {
  std::map<std::uint32_t, const Kind*> kinds;
  std::chrono::milliseconds longest_silence{0};  // the longest wait of a request for its next frame
  std::uint32_t longest_silence_id = 0;
  bool finished = false;
};

// run_through: `total` requests with the ids after `last_id`, `in_flight` at a time,
// through `relay`; each request's silences are timed from its head being written and from
// each of its frames.
LossRun run_through(Host& host, const LossyRelay& relay, std::uint32_t last_id, std::uint32_t total,
                    std::uint32_t in_flight, std::chrono::seconds limit) {
  LossRun run;
  std::map<std::uint32_t, Clock::time_point> waiting;  // id -> its last progress
  std::uint32_t sent = last_id, done = 0;
  const std::uint32_t end = last_id + total;
  auto send_next = [&] {
    ++sent;
    const Kind& k = kMix[sent % std::size(kMix)];
    run.kinds[sent] = &k;
    host.send(sent, request_head(relay.url(k.path), k.method, kOptions), std::string(k.request_body, 'u'));
    waiting[sent] = Clock::now();
  };
  while (sent < std::min(end, last_id + in_flight)) send_next();
  const auto deadline = Clock::now() + limit;
  while (done < total && Clock::now() < deadline) {
    host.pump_one(200ms, [&](const OutFrame& f, std::uint64_t) {
      const auto it = waiting.find(f.id);
      if (it == waiting.end()) return;
      const auto now = Clock::now();
      const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second);
      if (silence > run.longest_silence) {
        run.longest_silence = silence;
        run.longest_silence_id = f.id;
      }
      it->second = now;
      if (f.kind != kResponseEnd && f.kind != kRequestError) return;
      waiting.erase(it);
      ++done;
      if (sent < end) send_next();
    });
  }
  // A request still waiting at the end has been silent since its last progress.
  for (const auto& [id, since] : waiting) {
    const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    if (silence > run.longest_silence) {
      run.longest_silence = silence;
      run.longest_silence_id = id;
    }
  }
  run.finished = done == total;
  return run;
}

TEST(FaultPacketLoss, SmallRequestsEndOnceWholeThroughALossyRelay) {
  // kQuiet: the longest a request may wait for its next frame. Loss recovery backs off
  // exponentially when probes are lost in a row: at 20% loss each way, a probe and its
  // acknowledgement both get through with probability 0.64, and the relay's round trip
  // is a few milliseconds, so even six failed probes in a row (about 1 in 500 losses)
  // stay well under a second. A stalled stream or connection waits for ever instead.
  constexpr auto kQuiet = 3s;
  struct Case {
    double loss;
    std::uint64_t seed;
  } cases[] = {{0.05, 11}, {0.20, 12}, {0.20, 13}};
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE("loss " + std::to_string(c.loss) + ", seed " + std::to_string(c.seed));
    RelayOptions options;
    options.seed = c.seed;
    for (PathFaults* f : {&options.up, &options.down}) {
      f->loss = c.loss;
      f->delay = 1ms;
      f->jitter = 2ms;
      f->reorder = 0.02;
      f->reorder_by = 5ms;
      f->duplicate = 0.01;
    }
    // The connection is made while the relay loses nothing: a handshake under loss backs
    // off from a round-trip estimate of a third of a second, which is not what is
    // measured here.
    LossyRelay relay(server.port(), RelayOptions{});
    Host host(Frames::folded);
    const Exchange first = host.run(1, request_head(relay.url("/bytes/0"), "GET", kOptions));
    ASSERT_TRUE(first.ended()) << first.summary();
    relay.set_options(options);
    const LossRun run = run_through(host, relay, 1, 2000, 100, 120s);
    EXPECT_TRUE(run.finished) << "requests still running after 120 s";
    EXPECT_LT(run.longest_silence, kQuiet)
        << "request " << run.longest_silence_id << " waited " << run.longest_silence.count()
        << " ms for its next frame; " << host.exchange(run.longest_silence_id).summary();
    std::size_t failed = 0;
    for (const auto& [id, kind] : run.kinds) {
      const Exchange& ex = host.exchange(id);
      const bool whole = ex.ends == 1 && ex.errors == 0 && ex.violation.empty() && ex.status() == 200 &&
                         ex.body_bytes == kind->response_body;
      if (!whole && ++failed <= 5) ADD_FAILURE() << "request " << id << " " << kind->path << ": " << ex.summary();
    }
    EXPECT_EQ(failed, 0u);
    const RelayCounts counts = relay.counts();
    EXPECT_GT(counts.up_dropped + counts.down_dropped, 0u);
    std::printf("relay quiet for %lld ms at most (ending %lld ms in)\n",
                static_cast<long long>(counts.longest_quiet.count() / 1000),
                static_cast<long long>(counts.longest_quiet_end.count() / 1000));
    std::printf(
        "loss %.2f seed %llu: longest silence %lld ms; datagrams up %llu (%llu dropped), down %llu (%llu dropped)\n",
        c.loss, static_cast<unsigned long long>(c.seed), static_cast<long long>(run.longest_silence.count()),
        static_cast<unsigned long long>(counts.up_in), static_cast<unsigned long long>(counts.up_dropped),
        static_cast<unsigned long long>(counts.down_in), static_cast<unsigned long long>(counts.down_dropped));
    host.child().close_stdin();
    EXPECT_TRUE(ended_cleanly(host.child(), 20s));
  }
}

TEST(FaultPacketLoss, SmallRequestsDoNotWaitForAnUploadOnTheirConnection) {
  // An upload that takes seconds (loss keeps the window small) and, once it is under way,
  // small requests on the same connection: a GET and a small POST. Each answers within a
  // few round trips of the relay, not after the upload: request streams are written
  // oldest first, so a fresh request's head and small body must be let through.
  TestServer server;
  LossyRelay relay(server.port(), RelayOptions{});
  Host host(Frames::folded);
  ASSERT_TRUE(host.run(1, request_head(relay.url("/bytes/0"), "GET", kOptions)).ended());
  RelayOptions options;
  options.seed = 7;
  for (PathFaults* f : {&options.up, &options.down}) {
    f->loss = 0.03;
    f->delay = 5ms;
  }
  relay.set_options(options);
  constexpr std::size_t kUpload = 40'000'000;
  const auto started = Clock::now();
  host.send(2, request_head(relay.url("/echo"), "POST", kOptions), std::string(kUpload, 'u'));
  std::this_thread::sleep_for(300ms);
  std::map<std::uint32_t, Clock::time_point> sent, done;
  for (std::uint32_t id = 3; id < 13; ++id) {
    sent[id] = Clock::now();
    if (id % 2) {
      host.send(id, request_head(relay.url("/bytes/100"), "GET", kOptions));
    } else {
      host.send(id, request_head(relay.url("/echo"), "POST", kOptions), std::string(2000, 'p'));
    }
    host.pump_until([&] { return host.exchange(id).complete(); }, 30s);
    done[id] = Clock::now();
  }
  // The upload (tens of seconds at this loss) was under way all along; it is cancelled.
  EXPECT_FALSE(host.exchange(2).complete()) << host.exchange(2).summary();
  host.cancel(2);
  for (const auto& [id, at] : sent) {
    const Exchange& ex = host.exchange(id);
    EXPECT_TRUE(ex.ended() && ex.status() == 200) << ex.summary();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(done[id] - at);
    EXPECT_LT(took, 2s) << "request " << id << " took " << took.count() << " ms, "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count()
                        << " ms into the upload";
  }
  host.child().close_stdin();
  EXPECT_TRUE(ended_cleanly(host.child(), 20s));
}

// A path that loses every packet of quicdial's that carries only acknowledgements and a
// PING (h3testserver --lose-ping-acks). ngtcp2 0.12 counts such packets in flight but
// arms no probe timeout for them, and only an acknowledgement of a later packet would
// declare them lost. A response that trickles in small packets for seconds makes
// quicdial acknowledge some two thousand times and send nothing else, so they fill its
// congestion window; from then on ngtcp2 can send nothing but bare acknowledgements, and
// nothing the server sends frees the window. A second request on the connection must
// still leave and end within a few round trips and the grace quicdial allows the window.
// (Without the move to a fresh port it waited 11 to 31 s here, on loopback.)
TEST(FaultPacketLoss, ARequestLeavesWhileUnacknowledgedPingsFillTheWindow) {
  TestServerOptions server_options;
  server_options.lose_ping_acks = true;
  TestServer server(server_options);
  Host host(Frames::folded);
  const Json options = {{"insecure", true}, {"idleTimeoutMs", 30000}};
  host.send(1, request_head(server.url("/slow/2500/10/2"), "GET", options));  // 25,000 bytes in 5 s
  ASSERT_TRUE(host.pump_until([&] { return host.exchange(1).body_bytes >= 20'000; }, 30s))
      << host.exchange(1).summary();
  const auto sent = Clock::now();
  const Exchange small = host.run(2, request_head(server.url("/bytes/100"), "GET", options), {}, 40s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  EXPECT_TRUE(small.ended() && !small.failed() && small.body_bytes == 100) << small.summary();
  EXPECT_LT(took, 4s) << took.count() << " ms";
  ASSERT_TRUE(host.wait({1}, 30s));
  const Exchange& trickle = host.exchange(1);
  EXPECT_TRUE(trickle.ended() && !trickle.failed() && trickle.body_bytes == 25'000 && trickle.body_is_pattern)
      << trickle.summary();
  host.child().close_stdin();
  EXPECT_TRUE(ended_cleanly(host.child(), 20s));
}

// A soak of mixed transfers, run only when QUICDIAL_SOAK_SECONDS is set (the time in which
// new rounds start; QUICDIAL_SOAK_SEED picks the relay's seed). Each round sends 40
// requests at once, downloads of 4 MB and uploads of 2 MB among small requests, and waits
// for all of them, so that a connection stalled in the last round's tail is not rescued by
// the next round's traffic: it idles out (10 s) and its requests fail. The relay goes
// through 20 s phases of 3% loss with 30 ms delay each way, of 20% loss and of no loss.
// Every request must end once, whole and without error, and the relay must never be quiet
// for long. A small response may wait long for its first frame behind the large ones the
// server sends before it (h3testserver sends responses of equal urgency one after
// another); the longest such wait of each kind is printed.
//
// It is not part of the suite, for its length. It is where two faults of ngtcp2 0.12
// showed, now worked around (the first in about one run in ten, the second in two of some
// forty runs): a congestion window taken by packets ngtcp2 never probes for, which left
// both ends silent until the idle timeout (see send_stall.cpp and the window test above),
// and stream credit advertised beyond what ngtcp2 then enforced, which ended a connection
// with FLOW_CONTROL_ERROR (see the stream window in quic_connection.cpp).
TEST(FaultPacketLoss, SoakOfMixedTransfersThroughLossPhases) {
  const char* seconds_text = std::getenv("QUICDIAL_SOAK_SECONDS");
  if (!seconds_text) GTEST_SKIP() << "a soak runs only when QUICDIAL_SOAK_SECONDS is set";
  const char* seed_text = std::getenv("QUICDIAL_SOAK_SEED");
  const Kind kinds[] = {
      {"/bytes/4000000", "GET", 0, 4'000'000}, {"/bytes/100", "GET", 0, 100}, {"/echo", "POST", 2'000'000, 2'000'000},
      {"/bytes/3000", "GET", 0, 3000},         {"/echo", "POST", 2000, 2000}, {"/bytes/0", "GET", 0, 0},
  };
  struct Phase {
    double loss;
    std::chrono::milliseconds delay;
  };
  constexpr Phase kPhases[] = {{0.03, 30ms}, {0.20, 1ms}, {0.0, 1ms}};
  constexpr auto kPhaseLength = 20s;
  constexpr int kRound = 40;
  const Json options = {{"insecure", true}, {"idleTimeoutMs", 10000}};

  TestServer server;
  LossyRelay relay(server.port(), RelayOptions{});
  Host host(Frames::folded);
  RelayOptions relay_options;
  relay_options.seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : 1;
  std::size_t phase = 0;
  auto enter_phase = [&](std::size_t p) {
    for (PathFaults* f : {&relay_options.up, &relay_options.down}) {
      f->loss = kPhases[p % std::size(kPhases)].loss;
      f->delay = kPhases[p % std::size(kPhases)].delay;
      f->jitter = 2ms;
    }
    relay.set_options(relay_options);
  };
  enter_phase(phase);

  std::map<std::uint32_t, Clock::time_point> waiting;  // id -> its last progress
  std::map<std::uint32_t, const Kind*> kind_of;
  std::map<const Kind*, std::chrono::milliseconds> longest_wait;
  std::uint32_t sent = 0, done = 0, failed = 0;
  auto send_round = [&] {
    for (int i = 0; i < kRound; ++i) {
      ++sent;
      const Kind& k = kinds[sent % std::size(kinds)];
      kind_of[sent] = &k;
      host.send(sent, request_head(relay.url(k.path), k.method, options), std::string(k.request_body, 'u'));
      waiting[sent] = Clock::now();
    }
  };
  const auto started = Clock::now();
  const auto last_round_at = started + std::chrono::seconds(std::atoi(seconds_text));
  auto next_phase_at = started + kPhaseLength;
  send_round();
  while (!waiting.empty() && Clock::now() < last_round_at + 120s) {
    if (Clock::now() > next_phase_at) {
      next_phase_at += kPhaseLength;
      enter_phase(++phase);
    }
    host.pump_one(200ms, [&](const OutFrame& f, std::uint64_t) {
      const auto it = waiting.find(f.id);
      if (it == waiting.end()) return;
      const auto now = Clock::now();
      auto& longest = longest_wait[kind_of[f.id]];
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second));
      it->second = now;
      if (f.kind != kResponseEnd && f.kind != kRequestError) return;
      waiting.erase(it);
      ++done;
      const Exchange& ex = host.exchange(f.id);
      const bool whole = ex.ends == 1 && ex.errors == 0 && ex.violation.empty() && ex.status() == 200 &&
                         ex.body_bytes == kind_of[f.id]->response_body;
      if (!whole && ++failed <= 5)
        ADD_FAILURE() << "request " << f.id << " " << kind_of[f.id]->path << ": " << ex.summary();
      if (waiting.empty() && now < last_round_at) send_round();
    });
  }
  const RelayCounts counts = relay.counts();
  std::printf("%u requests ended, %u not whole, %zu still running; the relay was quiet for %lld ms at most\n", done,
              failed, waiting.size(), static_cast<long long>(counts.longest_quiet.count() / 1000));
  for (const auto& [kind, wait] : longest_wait) {
    std::printf("  %s %s: longest wait for a frame %lld ms\n", kind->method, kind->path,
                static_cast<long long>(wait.count()));
  }
  EXPECT_EQ(failed, 0u);
  EXPECT_TRUE(waiting.empty()) << waiting.size() << " requests still running";
  EXPECT_LT(counts.longest_quiet, std::chrono::microseconds(3s));
  host.child().close_stdin();
  EXPECT_TRUE(ended_cleanly(host.child(), 20s));
}

}  // namespace
}  // namespace quicdial::test
