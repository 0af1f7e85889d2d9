// The host's answers to the extension's questions about the unit's geocaches (ListUnit and
// RemoveFromUnit in PROTOCOL.md), written as JSON.
#pragma once

#include <cstddef>
#include <cstdint>

#include "unit/unit_geocaches.h"

// The most bytes a ListUnit answer holds: the browsers take at most 1 MB from a host. Files
// beyond it are left out, and the answer says so.
inline constexpr std::size_t kMostListingBytes = 960 * 1024;

// The answer to ListUnit call id into out (size bytes): the unit attached or not, its room,
// and found's files, as many as fit. Its length; 0 when not even its frame fits.
std::size_t writeListing(char* out, std::size_t size, int64_t id, const Unit* unit, bool roomKnown,
                         uint64_t freeBytes, uint64_t totalBytes, bool listed,
                         const UnitGeocaches& found);

// How a RemoveFromUnit went, as its answer to call id into out (size bytes); its length.
enum class RemovalOutcome { Done, Busy, NoUnit, Failed };
std::size_t writeRemoval(char* out, std::size_t size, int64_t id, RemovalOutcome outcome,
                         const Removal& removal);
