/*
 * Joins this server to the cluster: it records which hosts have agents here, keeps those records
 * alive and reaches agents held by other servers. Registered and Left only note a change under a
 * mutex; a single FlushLoop writes the changes to the directory, and RenewLoop extends the leases
 * and repairs missing rows. Reads go the other way: ScanHosts and AllConnectedHosts look up the
 * owners in the directory, send each one request in parallel and merge the answers. Detached
 * coroutines hold a shared pointer to the Node, so it must be made through Create. Start comes
 * before serving, and Stop ends the loops before it deletes the rows.
 */
#include "cli/server/service/peers/node.h"

#include <algorithm>
#include <map>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/service/agents/agent.h"
#include "cli/server/service/peers/wire.h"
#include "pkg/db/run_sync.h"
#include "pkg/json/record.h"
#include "pkg/logger/logger.h"
#include "pkg/rpc/connection.h"

namespace morla::peers {

namespace asio = boost::asio;
using boost::beast::http::verb;

namespace {

// Errors come back as values and are not thrown, so a cancelled timer wait simply returns and the
// loops can check their flags.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A write of the directory that failed is tried again after this pause.
constexpr std::chrono::seconds kRetryPause{1};
// How long Stop waits for the renewal and the writes in progress.
constexpr std::chrono::seconds kStopWait{10};
// A wait for the forwarded scans when the agent link has no call limit.
constexpr std::chrono::hours kNoLimit{24};

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

Error NotConnected() { return Error(ErrorKind::kUnavailable, std::string(agents::kNotConnected)); }

// A key without a host part stands for itself, so Registered and Left still agree on the name.
std::string HostOf(const std::string& key) {
  std::optional<std::string_view> host = agents::HostOfKey(key);
  return host ? std::string(*host) : key;
}

// Shared by the caller and all its forwards. Each host index belongs to one group only, so the
// forwards write to separate elements without a lock.
struct Fanout {
  std::vector<Result<protocol::ScanResponse>> results;
};

// The hosts of `hosts` that one server holds, sent to it in one request.
struct Group {
  // Runs parallel to hosts: index[k] is the caller's position of hosts[k]. If a server holds the
  // first and third of three hosts, index is {0, 2}.
  std::vector<std::size_t> index;
  std::vector<std::string> hosts;
};

// What a forwarded scan's failure is for the caller: the same as the local call's
// failure of that sort.
Error ForwardError(const Error& err, const std::string& address) {
  switch (err.Kind()) {
    case ErrorKind::kUnavailable:
      // The server that held the host is gone: its agents are not connected.
      return NotConnected();
    case ErrorKind::kTimeout:
      return rpc::CallTimeoutError();
    case ErrorKind::kClosed:
      return rpc::ConnectionClosedError();
    default:
      return Error(ErrorKind::kProtocol, "cluster peer " + address + ": " + err.Text());
  }
}

// The first argument is there only to keep the Node alive, and with it the client that the plain
// pointer refers to.
asio::awaitable<void> Forward(std::shared_ptr<const Node> /*alive*/, const Client* client,
                              std::string address, Group group,
                              std::shared_ptr<const protocol::ScanRule> rule,
                              std::chrono::milliseconds timeout, std::shared_ptr<Fanout> fanout,
                              std::shared_ptr<Done> done, std::size_t slot) {
  try {
    ScanBatch batch;
    batch.Hosts = std::move(group.hosts);
    // Copied, because the other groups read the same shared rule.
    batch.Rule = *rule;
    std::string body = json::Encode(batch);
    Result<std::string> r = co_await client->Request(address, verb::post, std::string(kScanPath),
                                                     std::move(body), timeout);
    Error err;
    ScanAnswer answer;
    if (r.err) {
      logger::Warn("cluster: scan forwarded to " + address + " failed: " + r.err.Text());
      err = ForwardError(r.err, address);
    } else if (Error decode = json::Decode(r.value, answer); decode) {
      // Here and below, a bad answer fails the whole group: without a full list of results none
      // can be matched to its host.
      err = Error(ErrorKind::kProtocol, "cluster peer " + address + ": " + decode.Text());
    } else if (answer.Results.size() != group.index.size()) {
      // Results are matched by position, so the count must agree before the loop below indexes
      // answer.Results with k.
      err = Error(ErrorKind::kProtocol, "cluster peer " + address + ": wrong number of results");
    }
    for (std::size_t k = 0; k < group.index.size(); ++k) {
      Result<protocol::ScanResponse>& out = fanout->results[group.index[k]];
      if (err) {
        out.err = err;
      } else {
        out = FromAnswer(std::move(answer.Results[k]));
      }
    }
  } catch (const std::exception& e) {
    // group.index is still whole here, as only group.hosts was moved from.
    for (std::size_t i : group.index) fanout->results[i].err = Error(e.what());
  }
  // Sent on every path, as ScanHosts counts one message per group.
  done->try_send(boost::system::error_code(), slot);
}

// One entry per instance: its id and its hosts. The hosts stay nullopt when that server's list
// could not be had.
struct Lists {
  std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> entries;
};

// A failure is logged and leaves the slot at nullopt, so one unreachable server costs only its own
// hosts and not the whole list.
asio::awaitable<void> ListOne(std::shared_ptr<const Node> /*alive*/, const Client* client,
                              Owner owner, std::shared_ptr<Lists> lists, std::size_t slot,
                              std::shared_ptr<Done> done) {
  try {
    Result<std::string> r = co_await client->Request(owner.advertise, verb::get,
                                                     std::string(kAgentsPath), "", kListTimeout);
    HostList list;
    if (r.err) {
      logger::Warn("cluster: agent list of " + owner.advertise + " failed: " + r.err.Text());
    } else if (Error err = json::Decode(r.value, list); err) {
      logger::Warn("cluster: agent list of " + owner.advertise + " failed: " + err.Text());
    } else {
      lists->entries[slot].second = std::move(list.Hosts);
    }
  } catch (const std::exception&) {
  }
  // Outside the try block, so that the waiting caller gets its message even after an exception.
  done->try_send(boost::system::error_code(), slot);
}

}  // namespace

// Sixteen hex digits carry 64 random bits. Ids must differ between running servers, because
// ReleaseAll and Renew act on every row with the id.
std::string NewInstanceId() {
  std::random_device rd;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id;
  for (int i = 0; i < 16; ++i) id += "0123456789abcdef"[digit(rd)];
  return id;
}

std::shared_ptr<Node> Node::Create(asio::any_io_executor executor, db::Database& database,
                                   const agents::Registry& agents, NodeOptions options) {
  if (options.instance_id.empty()) options.instance_id = NewInstanceId();
  // Start, Stop and Note call shared_from_this, which works only for a Node owned by a shared_ptr.
  return std::shared_ptr<Node>(new Node(std::move(executor), database, agents, std::move(options)));
}

// The members after options_ are built from options_ and not from the moved-from parameter, so
// options_ must stay declared before them. The same holds for strand_ and renew_timer_.
Node::Node(asio::any_io_executor executor, db::Database& database, const agents::Registry& agents,
           NodeOptions options)
    : ex_(executor),
      options_(std::move(options)),
      agents_(agents),
      directory_(database,
                 DirectoryOptions{options_.instance_id, options_.advertise, options_.lease}),
      client_(executor, ClientOptions{.secret = options_.secret}),
      endpoint_(executor, agents,
                EndpointOptions{options_.listen_host, options_.listen_port, options_.secret,
                                EndpointLimits(options_.limits)}),
      strand_(asio::make_strand(executor)),
      renew_timer_(strand_) {}

asio::awaitable<void> ServeEndpoint(std::shared_ptr<Node> self) {
  Error err = co_await self->endpoint_.Run();
  // Run returns without an error after a normal stop, so only a failure to serve ends up here.
  if (err) logger::Fatal("failed to start cluster endpoint: ", err.Text());
}

// At most one of these loops runs at a time, guarded by writes_.flushing, so changes to a host
// reach the database in the order they were noted.
asio::awaitable<void> FlushLoop(std::shared_ptr<Node> self) {
  Node::Writes& w = self->writes_;
  bool failing = false;
  for (;;) {
    std::unordered_map<std::string, bool> batch;
    {
      std::lock_guard lock(w.mu);
      if (w.stopping || w.pending.empty()) {
        // Cleared under the same lock as the check for emptiness. A Note that comes later sees
        // false and starts a new loop; one that came earlier has its entry in pending and is
        // picked up here.
        w.flushing = false;
        co_return;
      }
      // Takes the whole batch and lets the lock go, so that Note never waits for the database.
      batch.swap(w.pending);
    }
    std::vector<std::string> claims;
    std::vector<std::string> releases;
    // The map holds one entry per host, so no host is both claimed and released in one batch.
    for (const auto& [host, claim] : batch) (claim ? claims : releases).push_back(host);
    Error err;
    if (!claims.empty()) err = co_await self->directory_.Claim(claims);
    if (!err && !releases.empty()) err = co_await self->directory_.Release(releases);
    if (!err) {
      if (failing) logger::Info("cluster: agent directory writes work again");
      failing = false;
      continue;
    }
    if (!failing) logger::Error("cluster: agent directory write failed: ", err);
    failing = true;
    {
      // Tried again unless newer news of the host came in the meantime.
      std::lock_guard lock(w.mu);
      // If a claim of a host failed and its agent left meanwhile, pending already says false;
      // try_emplace keeps that and drops the old claim.
      for (auto& [host, claim] : batch) w.pending.try_emplace(host, claim);
    }
    asio::steady_timer pause(self->ex_, kRetryPause);
    co_await pause.async_wait(kTuple);
  }
}

// Runs on strand_, as EndRenewal does, so the two share renew_stopped_, renewing_ and the timer
// without a lock. Only the first of a run of failures is logged, then the recovery.
asio::awaitable<void> RenewLoop(std::shared_ptr<Node> self) {
  self->renewing_ = true;
  bool failing = false;
  auto last_sweep = std::chrono::steady_clock::now();
  while (!self->renew_stopped_) {
    self->renew_timer_.expires_after(self->options_.renew);
    co_await self->renew_timer_.async_wait(kTuple);
    // The wait also ends when EndRenewal cancels the timer, so the flag is checked again before
    // the database is touched.
    if (self->renew_stopped_) break;
    Result<std::uint64_t> renewed = co_await self->directory_.Renew();
    if (renewed.err) {
      if (!failing) logger::Error("cluster: lease renewal failed: ", renewed.err);
      failing = true;
      continue;
    }
    std::vector<std::string> hosts;
    {
      // Only the names are copied under the lock, which must not be held across the co_await
      // below.
      std::lock_guard lock(self->writes_.mu);
      hosts.reserve(self->writes_.local.size());
      for (const auto& [host, n] : self->writes_.local) hosts.push_back(host);
    }
    Error err;
    // With three hosts connected here and two rows renewed, one row is missing or belongs to
    // another server. All three are passed on, and Reclaim picks those without a live row.
    if (renewed.value < hosts.size()) {
      // Rows missing (swept while the database was out of reach, or not written
      // yet): claimed again where no live row of another server stands.
      err = co_await self->directory_.Reclaim(std::move(hosts));
    }
    const auto now = std::chrono::steady_clock::now();
    // Sweeps at most once per lease and only after a good renewal. With a lease of 15 s, a row
    // goes once it ended more than 15 s ago.
    if (!err && now - last_sweep >= self->options_.lease) {
      last_sweep = now;
      Result<std::uint64_t> swept = co_await self->directory_.Sweep(self->options_.lease);
      err = swept.err;
    }
    if (err) {
      if (!failing) logger::Error("cluster: lease renewal failed: ", err);
      failing = true;
      continue;
    }
    if (failing) logger::Info("cluster: lease renewal works again");
    failing = false;
  }
  self->renewing_ = false;
}

namespace {

// Ends the renewal loop, on its strand; waits until it has ended (bounded).
asio::awaitable<void> EndRenewal(std::shared_ptr<Node> /*alive*/, bool* renew_stopped,
                                 bool* renewing, asio::steady_timer* timer) {
  *renew_stopped = true;
  // Wakes the loop from its wait, which could otherwise last a whole renewal interval. The flag is
  // set first, so the woken loop sees it.
  timer->cancel();
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (*renewing && std::chrono::steady_clock::now() < until) {
    poll.expires_after(std::chrono::milliseconds(20));
    co_await poll.async_wait(kTuple);
  }
}

}  // namespace

// Waits for the database before it returns. The table must exist before old rows can be deleted,
// and both steps come before the loops start. A host registered earlier could lose its row to
// ReleaseAll until a renewal reclaims it.
Error Node::Start() {
  if (Error err = db::RunSync(Directory::Migrate(directory_.Db()))) return err;
  if (Error err = db::RunSync(directory_.ReleaseAll())) return err;
  asio::co_spawn(ex_, ServeEndpoint(shared_from_this()), asio::detached);
  asio::co_spawn(strand_, RenewLoop(shared_from_this()), asio::detached);
  logger::Info("cluster: instance " + options_.instance_id + " reachable at " + options_.advertise);
  return Error();
}

asio::awaitable<void> Node::StopServing(std::chrono::steady_clock::duration deadline) {
  Error err = co_await endpoint_.Stop(deadline);
  if (err) logger::Error("failed to stop cluster endpoint: ", err);
}

// The order matters: the renewal loop and the flush loop end first, because either could write a
// row again after ReleaseAll had deleted it. Both waits are bounded, so a stuck database delays
// the stop but does not block it there.
asio::awaitable<void> Node::Stop() {
  std::shared_ptr<Node> self = shared_from_this();
  co_await asio::co_spawn(strand_, EndRenewal(self, &renew_stopped_, &renewing_, &renew_timer_),
                          asio::use_awaitable);
  {
    std::lock_guard lock(writes_.mu);
    // From here on Note ignores changes and the flush loop leaves its pending entries unwritten;
    // ReleaseAll below removes this server's rows anyway.
    writes_.stopping = true;
  }
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  asio::steady_timer poll(ex_);
  for (;;) {
    bool flushing = false;
    {
      std::lock_guard lock(writes_.mu);
      flushing = writes_.flushing;
    }
    if (!flushing || std::chrono::steady_clock::now() >= until) break;
    poll.expires_after(std::chrono::milliseconds(20));
    co_await poll.async_wait(kTuple);
  }
  client_.Close();
  Error err = co_await directory_.ReleaseAll();
  if (err) logger::Error("cluster: could not delete this server's directory rows: ", err);
}

std::optional<asio::ip::tcp::endpoint> Node::EndpointAddress() const { return endpoint_.Address(); }

void Node::Registered(const std::string& key) { Note(key, true); }
void Node::Left(const std::string& key) { Note(key, false); }

// Counts the agents per host, so that a host is released only when its last one leaves. With two
// agents on a host, the first Left takes the count from 2 to 1 and writes nothing; the second
// takes it to 0 and queues the release.
void Node::Note(const std::string& key, bool joined) {
  bool spawn = false;
  try {
    std::string host = HostOf(key);
    std::lock_guard lock(writes_.mu);
    if (writes_.stopping) return;
    if (joined) {
      ++writes_.local[host];
      // Replaces an unwritten earlier change, so after a quick leave and return only the claim is
      // written.
      writes_.pending[host] = true;
    } else {
      auto it = writes_.local.find(host);
      // A departure with no matching registration changes nothing.
      if (it == writes_.local.end()) return;
      if (--it->second > 0) return;
      writes_.local.erase(it);
      writes_.pending[host] = false;
    }
    if (!writes_.flushing) {
      writes_.flushing = true;
      spawn = true;
    }
  } catch (const std::exception&) {
    return;  // out of memory: the renewal's reclaim repairs a missed claim
  }
  // Started after the lock is released, since FlushLoop takes the same mutex first.
  if (spawn) asio::co_spawn(ex_, FlushLoop(shared_from_this()), asio::detached);
}

// Covers hosts held by other servers. Owners leaves this instance out, so a host whose row is this
// server's own comes back as not connected and has to be scanned locally by the caller.
asio::awaitable<std::vector<Result<protocol::ScanResponse>>> Node::ScanHosts(
    std::vector<std::string> hosts, protocol::ScanRule rule) const {
  auto fanout = std::make_shared<Fanout>();
  fanout->results.resize(hosts.size());
  if (hosts.empty()) co_return std::move(fanout->results);
  Result<std::unordered_map<std::string, Owner>> owners = co_await directory_.Owners(hosts);
  if (owners.err) {
    logger::Error("cluster: agent directory read failed: ", owners.err);
    // Without the directory no owner is known, so every host gets the answer it would get if no
    // server held it.
    for (auto& r : fanout->results) r.err = NotConnected();
    co_return std::move(fanout->results);
  }
  std::map<std::string, Group> groups;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto it = owners.value.find(hosts[i]);
    if (it == owners.value.end()) {
      fanout->results[i].err = NotConnected();
      continue;
    }
    // Grouped by address, so each server gets one request however many of the hosts it holds.
    Group& g = groups[it->second.advertise];
    g.index.push_back(i);
    g.hosts.push_back(hosts[i]);
  }
  if (groups.empty()) co_return std::move(fanout->results);
  // The margin gives the owner time to report its own call timeouts per host before this request
  // gives up on the whole group.
  const std::chrono::milliseconds timeout =
      options_.call_timeout.count() == 0
          ? std::chrono::milliseconds(kNoLimit)
          : options_.call_timeout + std::chrono::milliseconds(kForwardMargin);
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(ex, groups.size());
  auto shared_rule = std::make_shared<const protocol::ScanRule>(std::move(rule));
  std::shared_ptr<const Node> self = shared_from_this();
  std::size_t slot = 0;
  for (auto& [address, group] : groups) {
    asio::co_spawn(ex_,
                   Forward(self, &client_, address, std::move(group), shared_rule, timeout, fanout,
                           done, slot++),
                   asio::detached);
  }
  for (std::size_t n = 0; n < groups.size(); ++n) {
    auto [ec, ignored] = co_await done->async_receive(kTuple);
    if (ec) {
      // A new vector, because forwards still running go on writing to fanout.
      std::vector<Result<protocol::ScanResponse>> out(hosts.size());
      for (auto& r : out) r.err = rpc::CallCancelledError();
      co_return out;
    }
  }
  co_return std::move(fanout->results);
}

// Merges the local list with those of all live instances. When the directory cannot be read, the
// answer is the local list alone.
asio::awaitable<std::optional<std::vector<std::string>>> Node::AllConnectedHosts() const {
  Result<std::vector<Owner>> instances = co_await directory_.Instances();
  if (instances.err) logger::Error("cluster: agent directory read failed: ", instances.err);
  auto lists = std::make_shared<Lists>();
  lists->entries.emplace_back(options_.instance_id, agents_.GetConnectedHosts());
  const std::size_t n = instances.err ? 0 : instances.value.size();
  for (std::size_t i = 0; i < n; ++i) {
    // All slots are created before the first request starts, since growing the vector later would
    // move entries that ListOne writes to. Slot 0 is this server, so instance i has slot i + 1.
    lists->entries.emplace_back(instances.value[i].instance_id, std::nullopt);
  }
  if (n > 0) {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Done>(ex, n);
    std::shared_ptr<const Node> self = shared_from_this();
    for (std::size_t i = 0; i < n; ++i) {
      asio::co_spawn(ex_, ListOne(self, &client_, instances.value[i], lists, i + 1, done),
                     asio::detached);
    }
    for (std::size_t k = 0; k < n; ++k) {
      auto [ec, ignored] = co_await done->async_receive(kTuple);
      if (ec) co_return std::nullopt;
    }
  }
  std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> entries =
      std::move(lists->entries);
  // Ordering by instance id gives the same sequence of servers whichever one is asked.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> all;
  for (auto& [id, hosts] : entries) {
    if (!hosts) continue;
    for (std::string& h : *hosts) all.push_back(std::move(h));
  }
  // No hosts at all gives nullopt, the same answer as a cancelled wait above.
  if (all.empty()) co_return std::nullopt;
  co_return all;
}

}  // namespace morla::peers
