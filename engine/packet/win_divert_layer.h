// The program's one object over the diversion device.
//
// WinDivertLayer opens the device with a filter, receives and sends packets
// and closes it again. The device owns its "service" (the rule set that
// feeds it): open installs it and close removes it, so the service exists
// only while the layer is open. One layer per process, held by the session
// factory and used by the capture tunnel.
//
// Result codes of open, recv and send are those of platform/divert/address.h
// (divert::kResultOk, divert::kResultInvalidParameter, ...); lastError()
// gives the error value that goes with the last failure.
//
// Threads: open, close and cancel from one controlling thread at a time;
// recv from one thread at a time (the capture thread); send from any number
// of threads at once, also while recv waits. cancel() and close() end a
// waiting recv promptly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/divert/address.h"
#include "platform/divert/device.h"

class WinDivertLayer {
 public:
  // A layer over the Linux device made with `options` (its service name
  // names the rule set).
  explicit WinDivertLayer(divert::DeviceOptions options = {});
  // A layer over a given device (tests pass a fake).
  explicit WinDivertLayer(std::unique_ptr<divert::Device> device);
  virtual ~WinDivertLayer();

  WinDivertLayer(const WinDivertLayer&) = delete;
  WinDivertLayer& operator=(const WinDivertLayer&) = delete;

  // Closes a previous device, then opens it with the filter (which
  // validates the parameters and installs the service). Returns divert::kResultOk or the
  // device's result code; after a failure the layer is closed.
  [[nodiscard]] int open(std::string_view filter, int layer, int priority, std::uint64_t flags);
  // Waits for the next diverted packet (no time-out; cancel() or close()
  // end the wait with divert::kResultDeviceCallFailed).
  [[nodiscard]] int recv(void* packet, std::size_t capacity, divert::Address* address, std::size_t* readLength);
  // Injects one packet; checksums the address marks as pseudo are computed
  // first. Packets from the thread that receives are queued and sent in
  // order (see divert::Device::send).
  [[nodiscard]] int send(const void* packet, std::size_t length, const divert::Address& address,
                         std::size_t* writeLength);
  // As send(), asking that the rest of the packet's connection skip the
  // diversion when the packet goes back unchanged (see
  // divert::Device::sendAndBypassFlow).
  [[nodiscard]] int sendAndBypassFlow(const void* packet, std::size_t length, const divert::Address& address,
                                      std::size_t* writeLength);
  // From the receiving thread: the packet of its last recv will not be sent
  // back (see divert::Device::discardLast).
  void discardLast();
  // Ends a waiting recv and makes later ones fail until the next open.
  void cancel();
  // Closes the device, which removes its service.
  void close();

  [[nodiscard]] bool isOpen() const;
  // The device's error value for its last failure.
  [[nodiscard]] int lastError() const;
  // The device's counters.
  [[nodiscard]] divert::DeviceStats stats() const;

 private:
  std::unique_ptr<divert::Device> device_;
};
