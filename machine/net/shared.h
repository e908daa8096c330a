// Steps the socket records and the socket objects share.
#pragma once

#include "machine/net.h"

// A cleared slot at the ring's write end, or null when the ring is full.
NetEventSlot* NetClaimEventSlot(NetSocket* socket);
// The first pending incoming connection; slots of other kinds before it are
// consumed (a datagram's bytes with it), so they cannot block the queue.
NetEventSlot* NetNextIncoming(NetSocket* listener);
// Takes the incoming connection NetNextIncoming found: its waiting end joins
// the listener's list; gives the connector's callback result.
NTSTATUS NetCompleteAccept(NetSocket* listener);

bool NetPortInUse(const NetSocketList* list, uint32_t protocol, uint32_t port);
// A socket in no list: its buffer and record go, its object forgets it.
void NetFreeSocket(NetSocket* socket);
