#include "cli/server/service/topology/builder.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morla::topology {
namespace {

namespace asio = boost::asio;

// Carries each host task's one part of the graph to the builder, in the order the scans
// finish. It has room for every part, so a task never waits to deliver.
using PartChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, HostGraphPart)>;

// Scans one host entry, turns the answer into its part of the graph at once (the
// records go as soon as that is done) and delivers exactly one part.
asio::awaitable<void> ScanHostTask(const agents::Registry* agents, std::string host,
                                   std::shared_ptr<const protocol::ScanRule> rule,
                                   std::shared_ptr<const HostIndex> index,
                                   std::shared_ptr<PartChannel> parts) {
  HostGraphPart part;
  part.Host = host;
  try {
    HostScanResult result;
    result.Host = host;
    Result<protocol::ScanResponse> scan = co_await agents->ScanHost(std::move(host), *rule);
    if (scan.err) {
      result.Error = std::move(scan.err);
    } else {
      result.Processes = std::move(scan.value.Processes);
    }
    part = BuildHostPart(result, *index);
  } catch (const std::exception&) {
    std::string listed = std::move(part.Host);
    part = HostGraphPart();
    part.Host = std::move(listed);
    part.Failed = true;
  }
  // Cannot fail: the channel has room for every task's part and is never closed early.
  parts->try_send(boost::system::error_code(), std::move(part));
}

// Scans the hosts that have no agent here through the servers that hold them (one
// request per server) and delivers one part per host, as ScanHostTask would.
asio::awaitable<void> ScanElsewhereTask(const agents::Registry* agents,
                                        std::vector<std::string> hosts,
                                        std::shared_ptr<const protocol::ScanRule> rule,
                                        std::shared_ptr<const HostIndex> index,
                                        std::shared_ptr<PartChannel> parts) {
  std::vector<Result<protocol::ScanResponse>> scans;
  try {
    scans = co_await agents->ScanElsewhere(hosts, *rule);
  } catch (const std::exception&) {
    scans.clear();
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    HostGraphPart part;
    part.Host = hosts[i];
    try {
      HostScanResult result;
      result.Host = hosts[i];
      if (i >= scans.size()) {
        result.Error = Error("call cancelled");
      } else if (scans[i].err) {
        result.Error = std::move(scans[i].err);
      } else {
        result.Processes = std::move(scans[i].value.Processes);
      }
      part = BuildHostPart(result, *index);
    } catch (const std::exception&) {
      part = HostGraphPart();
      part.Host = hosts[i];
      part.Failed = true;
    }
    parts->try_send(boost::system::error_code(), std::move(part));
  }
}

// The host tasks of one build, each on a strand of its own, and the signals that
// abandon them when the build goes away.
struct HostTasks {
  explicit HostTasks(std::size_t n) : signals(n) {}

  std::deque<asio::cancellation_signal> signals;
  std::vector<asio::strand<asio::any_io_executor>> strands;
};

// The completion of a host task. It holds the tasks' signals until the task has ended
// completely: the task's cancellation state lives in its signal.
struct HostTaskDone {
  std::shared_ptr<HostTasks> tasks;
  void operator()(std::exception_ptr) const noexcept {}
};

// The executor under the caller's strand (the HTTP session runs each connection on a
// strand of its own): the host tasks run beside the caller and beside each other, not
// one after the other on its strand.
asio::any_io_executor Unstranded(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

// Abandons the host tasks: each one's waiting call ends at once and leaves its
// connection. The signal of a task is emitted on the task's own strand, never beside it.
void AbandonHostTasks(const std::shared_ptr<HostTasks>& tasks) {
  for (std::size_t i = 0; i < tasks->signals.size(); ++i) {
    asio::post(tasks->strands[i],
               [tasks, i] { tasks->signals[i].emit(asio::cancellation_type::terminal); });
  }
}

}  // namespace

std::size_t Graph::WrittenSize() const {
  std::size_t n = 64;
  for (const HostGraphPart& part : Parts) {
    n += 2 * part.Host.size() + 32 + part.Nodes.size() + 1;
    n += part.Links.size() * (2 * (part.Host.size() + 12) + 32);
  }
  return n;
}

void Graph::Write(json::Writer& w) const { WriteTopology(w, Parts, *Hosts); }

asio::awaitable<std::optional<Graph>> Builder::Build(std::vector<std::string> hosts,
                                                     protocol::ScanRule rule) const {
  const auto start = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto shared_rule = std::make_shared<const protocol::ScanRule>(std::move(rule));
  auto index = std::make_shared<const HostIndex>(hosts);
  auto channel = std::make_shared<PartChannel>(ex, hosts.size());
  // With other servers, the hosts without an agent here go to them in one task.
  std::vector<std::size_t> here;
  std::vector<std::string> elsewhere;
  here.reserve(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (agents_.HasElsewhere() && !agents_.FindByHost(hosts[i])) {
      elsewhere.push_back(hosts[i]);
    } else {
      here.push_back(i);
    }
  }
  const std::size_t task_count = here.size() + (elsewhere.empty() ? 0 : 1);
  auto tasks = std::make_shared<HostTasks>(task_count);
  tasks->strands.reserve(task_count);
  const asio::any_io_executor pool = Unstranded(ex);
  for (std::size_t k = 0; k < here.size(); ++k) {
    tasks->strands.push_back(asio::make_strand(pool));
    asio::co_spawn(tasks->strands[k],
                   ScanHostTask(&agents_, hosts[here[k]], shared_rule, index, channel),
                   asio::bind_cancellation_slot(tasks->signals[k].slot(), HostTaskDone{tasks}));
  }
  if (!elsewhere.empty()) {
    const std::size_t k = here.size();
    tasks->strands.push_back(asio::make_strand(pool));
    asio::co_spawn(tasks->strands[k],
                   ScanElsewhereTask(&agents_, std::move(elsewhere), shared_rule, index, channel),
                   asio::bind_cancellation_slot(tasks->signals[k].slot(), HostTaskDone{tasks}));
  }

  // Every task delivers exactly one part, so taking as many as there are hosts waits for
  // all of them. When the awaiting operation is cancelled, the tasks still waiting are
  // abandoned.
  Graph graph;
  graph.Hosts = index;
  graph.Parts.reserve(hosts.size());
  while (graph.Parts.size() < hosts.size()) {
    // Checked inline: once cancelled, every further co_await of the caller throws.
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) {
      AbandonHostTasks(tasks);
      co_return std::nullopt;
    }
    auto [ec, part] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      AbandonHostTasks(tasks);
      co_return std::nullopt;
    }
    graph.Parts.push_back(std::move(part));
  }
  if (metrics_) {
    const auto failed = static_cast<std::size_t>(std::count_if(
        graph.Parts.begin(), graph.Parts.end(), [](const HostGraphPart& p) { return p.Failed; }));
    metrics_->Record(std::chrono::steady_clock::now() - start, hosts.size(), failed);
  }
  co_return graph;
}

}  // namespace morla::topology
