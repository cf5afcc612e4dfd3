// Asio and Beast are compiled once, here, instead of in every file
// that includes them.
#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>

#include <new>

#include "common/LongLivedMemory.h"

// The reactor keeps a state for every descriptor ever registered at once in a
// pool that it frees only with the loop. Those states come from the relay's
// long-lived memory instead of the heap, where each would keep a page of a
// burst's freed objects resident (see LongLivedMemory). Asio's reactor calls
// these two only here, where its implementation is compiled.
namespace boost::asio::detail {

template <>
inline epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(
    bool locking) {
  void* memory = corvane::LongLivedMemory::instance().allocate(sizeof(epoll_reactor::descriptor_state),
                                                               alignof(epoll_reactor::descriptor_state));
  return ::new (memory) epoll_reactor::descriptor_state(locking);
}

template <>
inline void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* state) {
  state->~descriptor_state();
  corvane::LongLivedMemory::instance().deallocate(state, sizeof(epoll_reactor::descriptor_state),
                                                  alignof(epoll_reactor::descriptor_state));
}

}  // namespace boost::asio::detail
#endif

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
