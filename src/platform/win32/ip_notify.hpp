#pragma once
// The two IP Helper calls behind the network-change subscription, replaceable so that tests
// can drive the subscription where the system never calls back.
// WinSock first: the IP Helper headers need its types.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

namespace vl::platform::win32 {

struct IpNotifyCalls {
    decltype(&::NotifyIpInterfaceChange) notify = &::NotifyIpInterfaceChange;
    decltype(&::CancelMibChangeNotify2) cancel = &::CancelMibChangeNotify2;
};

// The calls the subscriptions make from now on.
IpNotifyCalls& ip_notify_calls();

}  // namespace vl::platform::win32
