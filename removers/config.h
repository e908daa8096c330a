// Values the removers need that are ours to choose rather than the families':
// texts a sample carries that we stand in for, and addresses a deployment
// sets. Each says why it is what it is.
#pragma once

// Virut: the address its injected iframes load. The tag test compares its
// first 18 characters; the family's real server is a deployment's to set,
// and until then the reserved documentation domain, of that length, stands in.
namespace RemoverVirut {
constexpr char kIframeUrl[] = "http://example.org";
static_assert(sizeof kIframeUrl - 1 == 18);
}  // namespace RemoverVirut
