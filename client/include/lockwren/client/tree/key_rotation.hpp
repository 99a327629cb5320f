#pragma once
// A new folder key generation for the members that remain: the ring grown by
// one generation, the new key granted to every member whose pinned keys fit
// what the chain recorded, a new append key certificate, the ring sealed anew.
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/core/membership_payload.hpp>

namespace lockwren::client::tree {

struct KeyRotation {
  core::Bytes ring_blob;
  core::NewGeneration payload;  // generation, grants in member order, append cert, ring hash
};

ClientResult<KeyRotation> build_key_rotation(const UnitView& view, const AccountContext& account);

}  // namespace lockwren::client::tree
