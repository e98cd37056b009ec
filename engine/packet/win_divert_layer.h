// The program's one object over the diversion device, and the control of
// the device's "service" (the rule set that feeds the device).
//
// WinDivertLayer opens the device with a filter, receives and sends packets
// and closes everything again; closing also stops and deletes the service,
// so the service exists only while the layer is open. One layer per
// process, held by the engine context and used by the capture tunnel.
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
#include <string>
#include <string_view>

#include "platform/divert/address.h"
#include "platform/divert/device.h"
#include "platform/divert/service_control.h"

// Stop and delete operations on the service a layer installed. The device
// installs and starts the service itself when it opens; this object records
// its name so that it can be stopped and removed again. Not thread-safe: used
// by the layer's controlling thread.
class ServiceControl {
 public:
  // `control` does the work (iptables in the caller's network namespace).
  explicit ServiceControl(std::shared_ptr<divert::ServiceControl> control = nullptr);

  // Records that the service `name` is installed and running.
  void installed(const std::string& name);
  // Unhooks the recorded service. False (lastError set) when that failed;
  // true when no service is recorded.
  bool stop();
  // Stops the recorded service, then deletes it and forgets its name.
  // Nothing happens when no service is recorded.
  bool remove();

  // Empty until a service was installed, and again after remove.
  [[nodiscard]] const std::string& serviceName() const { return serviceName_; }
  // Error value of the last failed operation (0 when none failed).
  [[nodiscard]] int lastError() const { return lastError_; }

 private:
  std::shared_ptr<divert::ServiceControl> control_;
  std::string serviceName_;
  int lastError_ = 0;
};

class WinDivertLayer {
 public:
  // A layer over the Linux device made with `options` (its service name
  // names the rule set).
  explicit WinDivertLayer(divert::DeviceOptions options = {});
  // A layer over a given device whose rule set is named `serviceName`;
  // `control` stops and deletes that service (tests pass fakes of both).
  WinDivertLayer(std::unique_ptr<divert::Device> device, std::string serviceName,
                 std::shared_ptr<divert::ServiceControl> control);
  virtual ~WinDivertLayer();

  WinDivertLayer(const WinDivertLayer&) = delete;
  WinDivertLayer& operator=(const WinDivertLayer&) = delete;

  // Closes a previous device and removes a previously installed service,
  // then opens the device with the filter (which validates the parameters,
  // installs and starts the service). Returns divert::kResultOk or the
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
  // Ends a waiting recv and makes later ones fail until the next open.
  void cancel();
  // Closes the device, then stops and deletes the service.
  void close();

  [[nodiscard]] bool isOpen() const;
  // The device's error value for its last failure.
  [[nodiscard]] int lastError() const;
  [[nodiscard]] const ServiceControl& services() const { return services_; }

 private:
  std::unique_ptr<divert::Device> device_;
  std::string serviceName_;
  ServiceControl services_;
};
