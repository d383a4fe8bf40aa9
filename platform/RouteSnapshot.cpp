/*
 * Asks the kernel for links, addresses and routes over one rtnetlink socket and turns each reply
 * message into a snapshot entry. dump() runs the request and receive loop and passes each message
 * on to addLink, addAddress or addRoute. Those check the fixed header's length, copy its fields
 * and then walk the attributes behind it. The dumps run in turn and the first failure ends them,
 * so the caller gets no partly filled snapshot. Because they are separate requests, an address or
 * route may name an interface that links does not hold.
 */
#include "platform/RouteSnapshot.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.h"

namespace velmora {
namespace {

// Walks the attributes that follow a fixed header of `headerBytes`.
template <class F>
void forEachAttribute(const nlmsghdr* message, size_t headerBytes, F&& f) {
  const auto* attribute = reinterpret_cast<const rtattr*>(
      reinterpret_cast<const char*>(NLMSG_DATA(message)) + NLMSG_ALIGN(headerBytes));
  // Signed arithmetic turns a message shorter than its header into a negative count, which the
  // loop refuses. For a 52-byte message with a 16-byte family header, 52 - (16 + 16) leaves 20
  // bytes of attributes.
  int left = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(headerBytes));
  for (; left > 0 && RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    f(attribute);
  }
}

void addLink(const nlmsghdr* message, RouteSnapshot& snapshot) {
  // The length is checked before any field is read, so a truncated message adds no link.
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  RouteSnapshot::Link link;
  link.index = info->ifi_index;
  link.flags = info->ifi_flags;
  forEachAttribute(message, sizeof(ifinfomsg), [&](const rtattr* a) {
    if (a->rta_type == IFLA_IFNAME) {
      const auto* name = static_cast<const char*>(RTA_DATA(a));
      // Bounded by the payload size, so the name need not end in a zero byte, and one that does is
      // cut there.
      link.name.assign(name, strnlen(name, RTA_PAYLOAD(a)));
    }
  });
  snapshot.links.push_back(std::move(link));
}

void addAddress(const nlmsghdr* message, RouteSnapshot& snapshot) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
  if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
  RouteSnapshot::Address address;
  address.index = static_cast<int>(info->ifa_index);
  address.family = info->ifa_family;
  address.prefixLength = info->ifa_prefixlen;
  address.scope = info->ifa_scope;
  // An IPv4 address fills the first 4 of the 16 bytes and the rest stay zero, so readers must look
  // at family first.
  const size_t size = info->ifa_family == AF_INET ? 4 : 16;
  bool found = false;
  forEachAttribute(message, sizeof(ifaddrmsg), [&](const rtattr* a) {
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a
    // point-to-point link, so it only stands in when there is no IFA_LOCAL.
    const bool local = a->rta_type == IFA_LOCAL;
    // Works in either attribute order: an IFA_ADDRESS seen first is overwritten by a later
    // IFA_LOCAL, and one seen after IFA_LOCAL is skipped because found is already true.
    if ((local || (a->rta_type == IFA_ADDRESS && !found)) && RTA_PAYLOAD(a) >= size) {
      std::memcpy(address.bytes.data(), RTA_DATA(a), size);
      found = found || local;
    }
  });
  snapshot.addresses.push_back(address);
}

void addRoute(const nlmsghdr* message, RouteSnapshot& snapshot) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(message));
  RouteSnapshot::Route route;
  route.family = info->rtm_family;
  route.destinationLength = info->rtm_dst_len;
  route.table = info->rtm_table;
  route.type = info->rtm_type;
  forEachAttribute(message, sizeof(rtmsg), [&](const rtattr* a) {
    // The header's table field has only 8 bits, so a table such as 1000 arrives in this attribute,
    // which replaces the header's value.
    if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      std::memcpy(&route.table, RTA_DATA(a), sizeof(uint32_t));
    } else if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      std::memcpy(&route.priority, RTA_DATA(a), sizeof(uint32_t));
    } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
      int index = 0;
      std::memcpy(&index, RTA_DATA(a), sizeof index);
      route.interfaces.push_back(index);
    } else if (a->rta_type == RTA_MULTIPATH) {
      const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
      int left = static_cast<int>(RTA_PAYLOAD(a));
      // Hops vary in length because each carries its own attributes, so the walk steps by
      // rtnh_len. Two IPv4 hops with a gateway take 8 + 8 bytes each, and left goes 32, 16, 0. A
      // length below the fixed part ends the walk, since a zero length would never advance.
      while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
             hop->rtnh_len <= left) {
        // Hops whose link is down are left out, so a multipath route can end up with no interfaces
        // at all.
        if (!(hop->rtnh_flags & RTNH_F_LINKDOWN)) route.interfaces.push_back(hop->rtnh_ifindex);
        left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
        hop = RTNH_NEXT(hop);
      }
    }
  });
  snapshot.routes.push_back(std::move(route));
}

// Sends one dump request and feeds every answer to `add`. False, with the
// reason, when the kernel refuses or the socket fails; a dump that changed while
// it was read is asked again.
template <class Add>
bool dump(int fd, uint16_t type, uint8_t family, Add&& add, std::string* error) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    // The length counts the one-byte body but not the struct's padding: 17 bytes, not 20.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // A new number for each attempt lets the receive loop skip replies that belong to an earlier
    // one.
    request.header.nlmsg_seq = static_cast<uint32_t>(attempt + 1);
    request.body.rtgen_family = family;
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
      if (error) *error = std::string("rtnetlink send: ") + std::strerror(errno);
      return false;
    }
    bool interrupted = false;
    alignas(nlmsghdr) char buffer[32768];
    // One dump can span many datagrams, so receiving goes on until NLMSG_DONE arrives.
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A receive of zero bytes sets no errno, so EIO stands in for it. A receive timeout also
        // ends here, as a failure.
        if (error) *error = std::string("rtnetlink receive: ") + std::strerror(n < 0 ? errno : EIO);
        return false;
      }
      auto left = static_cast<unsigned>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(m, left);
           m = NLMSG_NEXT(m, left)) {
        if (m->nlmsg_seq != request.header.nlmsg_seq) continue;
        // Only noted here: the rest of the dump is still read up to NLMSG_DONE, which leaves the
        // socket ready for the next request.
        if (m->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
        if (m->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (m->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
          // Netlink reports errors as negative errno values, hence the sign change.
          if (error) *error = std::string("rtnetlink: ") + std::strerror(-e->error);
          return false;
        }
        add(m);
      }
    }
    if (!interrupted) return true;
  }
  if (error) *error = "rtnetlink: the tables kept changing during the dump";
  return false;
}

}  // namespace

const RouteSnapshot::Link* RouteSnapshot::link(int index) const {
  // The pointer returned leads into links and is good only while that vector is unchanged.
  for (const Link& l : links) {
    if (l.index == index) return &l;
  }
  return nullptr;
}

std::optional<RouteSnapshot> dumpRouteSnapshot(std::string* error) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) {
    if (error) *error = std::string("rtnetlink socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  // A kernel that does not answer must not hold the monitor forever.
  const timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  RouteSnapshot snapshot;
  // The && keeps the dumps strictly in turn on the shared socket. Sequence numbers start at 1
  // again for each table, which works because a dump that succeeded has already read its own
  // NLMSG_DONE.
  const bool ok = dump(
                      fd.get(), RTM_GETLINK, AF_UNSPEC,
                      [&](const nlmsghdr* m) {
                        if (m->nlmsg_type == RTM_NEWLINK) addLink(m, snapshot);
                      },
                      error) &&
                  dump(
                      fd.get(), RTM_GETADDR, AF_UNSPEC,
                      [&](const nlmsghdr* m) {
                        if (m->nlmsg_type == RTM_NEWADDR) addAddress(m, snapshot);
                      },
                      error) &&
                  dump(
                      fd.get(), RTM_GETROUTE, AF_UNSPEC,
                      [&](const nlmsghdr* m) {
                        if (m->nlmsg_type == RTM_NEWROUTE) addRoute(m, snapshot);
                      },
                      error);
  if (!ok) return std::nullopt;
  return snapshot;
}

}  // namespace velmora
