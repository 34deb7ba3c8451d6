// The flash provider protocol and flash interface that the driver locates, bound to a FlashPart.
//
// The interface table carries no context pointer, so each binding takes one of a fixed set of slots;
// every slot has its own functions, which reach the part bound to that slot. Several platforms, each
// with its own part, can therefore live in one process (up to kFlashProviderSlots at once).
//
// Binding is RAII: the FlashProvider object holds the slot for its lifetime. After it is gone, the
// slot's functions answer EFI_NOT_READY (GetFlashInterface: EFI_NOT_FOUND) until the slot is bound
// again; a driver must therefore not outlive the provider it located.
#pragma once

#include <cstddef>

#include "common/flash_interface.h"
#include "platform/flash_part.h"

namespace sim {

inline constexpr size_t kFlashProviderSlots = 8;

class FlashProvider {
 public:
  // Binds `part` to a free slot; throws std::runtime_error when every slot is taken.
  explicit FlashProvider(FlashPart& part);
  ~FlashProvider();
  FlashProvider(const FlashProvider&) = delete;
  FlashProvider& operator=(const FlashProvider&) = delete;

  // The protocol interface to install under gFlashProviderProtocolGuid.
  FlashProviderProtocol* Protocol() const;
  // The table that the protocol's GetFlashInterface hands out.
  FlashInterface* Interface() const;
  FlashPart& Part() const { return part_; }
  size_t Slot() const { return slot_; }

 private:
  FlashPart& part_;
  size_t slot_;
};

class Platform;

// Installs the provider's protocol into the platform's SMM protocol database under
// gFlashProviderProtocolGuid, where the driver's start-up locates it.
EFI_STATUS InstallFlashProvider(Platform& platform, const FlashProvider& provider);
EFI_STATUS UninstallFlashProvider(Platform& platform, const FlashProvider& provider);

// A part bound to a provider slot and published in a platform for the lifetime of this object.
// The platform and the part must outlive it (declare them first).
class PlatformFlash {
 public:
  // Throws std::runtime_error when no slot is free or the platform refuses the protocol.
  PlatformFlash(Platform& platform, FlashPart& part);
  ~PlatformFlash();
  PlatformFlash(const PlatformFlash&) = delete;
  PlatformFlash& operator=(const PlatformFlash&) = delete;

  FlashProvider& Provider() { return provider_; }
  FlashPart& Part() { return provider_.Part(); }

 private:
  Platform& platform_;
  FlashProvider provider_;
};

}  // namespace sim
