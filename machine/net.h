// The emulated network: a closed one. Guest sockets talk to each other
// through byte rings; every stream connection to an outside address ends at
// the built-in catch-all listener at 10.0.0.2 (the sink), which swallows what
// arrives and never answers; host names resolve to made-up addresses. No
// byte leaves the machine and the machine never opens a host socket.
// Addresses are 32-bit numbers, the first byte of the dotted form most
// significant.
#pragma once

#include <cstdint>

#include "machine/emu.h"
#include "machine/sync.h"
#include "nt/nt.h"

constexpr NTSTATUS STATUS_CONNECTION_DISCONNECTED = NtStatus(0xC000020C);
constexpr NTSTATUS STATUS_HOST_UNREACHABLE = NtStatus(0xC000023D);
constexpr NTSTATUS STATUS_PROTOCOL_UNREACHABLE = NtStatus(0xC000023E);
constexpr NTSTATUS STATUS_PORT_UNREACHABLE = NtStatus(0xC000023F);
// The sink's answer to a receive: nothing will ever arrive on this connection.
constexpr NTSTATUS kNetNeverAnswers = NtStatus(0xF0000001);

constexpr uint32_t kNetLoopback = 0x7F000001;
constexpr uint32_t kNetMachineAddress = 0x0A000001;
constexpr uint32_t kNetSinkAddress = 0x0A000002;
constexpr uint32_t kNetFirstHostAddress = 0x0A010001;
constexpr uint32_t kNetAnyPort = 0xFFFFFFFF;  // the sink's only
constexpr uint32_t kNetFirstLocalPort = 1024;
constexpr uint32_t kNetLastPort = 65535;
constexpr uint32_t kNetRingCapacity = 4096;
constexpr uint32_t kNetEventSlots = 8;  // one stays free: 7 events fit

constexpr uint32_t kNetProtocolTcp = 6;
constexpr uint32_t kNetProtocolUdp = 17;

// Socket types of the socket object.
constexpr uint32_t kSockStream = 1;
constexpr uint32_t kSockDatagram = 2;

// NetSocket kinds.
constexpr uint32_t kNetKindOther = 0;
constexpr uint32_t kNetKindDatagram = 1;
constexpr uint32_t kNetKindStream = 2;

// NetSocket states. A connect to a listener is connected at once, as a
// system's backlog connects it: no socket waits in a connecting state (4).
constexpr uint32_t kNetCreated = 1;
constexpr uint32_t kNetBound = 2;
constexpr uint32_t kNetListening = 3;
constexpr uint32_t kNetConnected = 5;
constexpr uint32_t kNetDisconnected = 6;  // the peer went away

// NetEventSlot kinds.
constexpr uint32_t kNetSlotIncoming = 1;
constexpr uint32_t kNetSlotDatagram = 3;

// Callback codes.
constexpr uint32_t kNetCodeIncoming = 1;
constexpr uint32_t kNetCodeConnected = 2;
constexpr uint32_t kNetCodeData = 3;
constexpr uint32_t kNetCodeSpaceFreed = 4;
constexpr uint32_t kNetCodePeerClosed = 5;
constexpr uint32_t kNetCodeDestroyed = 6;  // the callback must not close the socket

struct NetSocket;
struct NetSocketList;
struct EmuSocketObject;

// Runs inside the operation that triggers it and may close the socket it is
// given (except on code 6).
using NetEventCallback = NTSTATUS (*)(NetSocket* socket, uint32_t code);

// Positions are offsets from base; size is the capacity plus one (1 without a buffer).
struct NetRingBuffer {
    uint8_t* base;
    uint32_t size;
    uint32_t write;
    uint32_t read;
};

struct NetEventSlot {
    uint32_t kind;
    // Incoming connections: the listener's end, made by the connect and
    // connected to the connector (while it lasts), in no list until the
    // accept takes it; what the connector sends waits in its ring.
    NetSocket* accepted;
    // Datagrams: the bytes that went into the ring, the protocol, where the
    // sender aimed, and the sender's own address and port, which recvfrom
    // reports.
    uint32_t length;
    uint32_t protocol;
    uint32_t destinationAddress;
    uint32_t destinationPort;
    uint32_t sourceAddress;
    uint32_t sourcePort;
};

struct NetSocket {
    NetSocketList* list;
    NetSocket* prev;
    NetSocket* next;
    uint32_t kind;
    uint32_t state;
    uint32_t protocol;
    uint32_t address;
    uint32_t port;
    EmuSocketObject* object;  // null for the sink's sockets; points back when set
    NetSocket* peer;          // connected: the other end
    uint32_t eventRead;
    uint32_t eventWrite;
    NetEventSlot events[kNetEventSlots];
    NetRingBuffer ring;
    NetEventCallback callback;
    void* userData;
};

// The local list holds the machine's own addresses (127.0.0.1, 10.0.0.1),
// the network list every other one.
struct NetSocketList {
    NetSocket* first;
    NetSocket* last;
    uint32_t count;
    uint32_t capacity;
    uint32_t nextPort;
};

struct NetHostName {
    NetHostName* next;
    uint32_t address;
    char name[1];  // terminated; allocated with the record
};

struct NetHostList {
    NetHostName* first;
    uint32_t count;
    uint32_t limit;
    uint32_t lastAddress;
};

// Object type 33. The waiter queue sits where the sync objects keep theirs:
// accept waits on the listening socket's object.
struct EmuSocketObject {
    EmuObject header;
    EmuWaiterQueue waiters;
    uint32_t family;
    uint32_t type;
    uint32_t protocol;
    NetSocket* net;  // null until bound or connected; points back when set
    uint8_t blocking;
};

// Filled by EmuSockQueryInfo.
struct NetSocketInfo {
    uint32_t family;
    uint32_t state;
    uint32_t protocol;
    uint32_t address;
    uint32_t port;
    uint32_t readable;  // bytes in the socket's own ring
    uint32_t writable;  // free bytes in the peer's ring; 0 unless connected
};

// Rings. With `partial` as much as fits or is there, else all or nothing;
// each gives the bytes copied.
uint32_t EmuNetRingWrite(NetRingBuffer* ring, const void* data, uint32_t length, bool partial);
uint32_t EmuNetRingRead(NetRingBuffer* ring, void* buffer, uint32_t length, bool partial);
// Discards up to `count` bytes; gives how many went.
uint32_t EmuNetRingSkip(NetRingBuffer* ring, uint32_t count);
uint32_t EmuNetRingUsed(const NetRingBuffer* ring);
uint32_t EmuNetRingFree(const NetRingBuffer* ring);

// The lists of a machine that has a network; without memory they stay absent.
void EmuNetCreateLists(EmuMachine* machine);
// State 1, empty event ring; a capacity of 0 or a failed buffer allocation
// leaves it without buffer. Null when out of memory.
NetSocket* EmuNetSocketCreate(uint32_t kind, uint32_t protocol, uint32_t address, uint32_t port,
                              uint32_t ringCapacity);
void EmuNetSocketLink(NetSocketList* list, NetSocket* socket);
// The next port of 1024-65535 that no socket of the protocol uses in the
// list, scanning one round at most; 0 when every port is taken.
uint32_t EmuNetPickLocalPort(NetSocketList* list, uint32_t protocol);
// The socket's next event slot, or null when its ring is empty; the take
// copies it out and frees it (false when empty).
NetEventSlot* EmuNetNextEventSlot(NetSocket* socket);
bool EmuNetTakeEventSlot(NetSocket* socket, NetEventSlot* slot);
// The machine's own accept and receive (the sink's).
NTSTATUS EmuNetSocketAccept(NetSocket* listener, NetEventCallback callback, void* userData,
                            NetSocket** accepted);
NTSTATUS EmuNetSocketReceive(NetSocket* socket, void* buffer, uint32_t length, uint32_t* count);
// Ends pending connections (their waiting ends go) and the peer's link,
// then frees the socket.
void EmuNetSocketClose(NetSocket* socket);
// Teardown: every socket gets code 6 and is freed; the lists go too.
void EmuNetDestroyAll(EmuMachine* machine);
// False only when the sink cannot be made; a machine without network needs none.
bool EmuNetAddSinkListener(EmuMachine* machine);
NTSTATUS EmuNetSinkCallback(NetSocket* socket, uint32_t code);
// ASCII-case-insensitive; a new name gets the next made-up address.
NTSTATUS EmuNetHostNameToId(EmuMachine* machine, const char* name, uint32_t* address);

// Socket objects. Handles are checked for an object of type 33; no access
// bit is tested. Address bytes: length 0 means 127.0.0.1, 4 an IPv4 address
// most significant byte first (0.0.0.0 is 10.0.0.1), any other length is
// folded into one 32-bit address of the network list.
NTSTATUS EmuSockCreate(EmuProcess* process, uint32_t family, uint32_t type, uint32_t protocol,
                       uint64_t* handle);
NTSTATUS EmuSockBind(EmuProcess* process, uint64_t handle, const uint8_t* address,
                     uint32_t addressLength, uint32_t port);
NTSTATUS EmuSockConnect(EmuProcess* process, uint64_t handle, const uint8_t* address,
                        uint32_t addressLength, uint32_t port, EmuSocketObject** caller,
                        EmuSocketObject** listenerOwner);
NTSTATUS EmuSockAccept(EmuProcess* process, uint64_t handle, EmuSocketObject** listening,
                       uint64_t* newHandle);
NTSTATUS EmuSockSend(EmuProcess* process, uint64_t handle, const void* data, uint32_t length,
                     uint32_t* count);
NTSTATUS EmuSockRecv(EmuProcess* process, uint64_t handle, void* buffer, uint32_t length,
                     uint32_t* count);
NTSTATUS EmuSockSendTo(EmuProcess* process, uint64_t handle, const uint8_t* address,
                       uint32_t addressLength, uint32_t port, const void* data, uint32_t length,
                       uint32_t* count);
NTSTATUS EmuSockQueryInfo(EmuProcess* process, uint64_t handle, NetSocketInfo* info);
// At the close of an object's last handle: every wait queued on it (accept's)
// ends with 0, so the call runs again and finds no socket.
void EmuSockEndWaits(EmuObject* object);
// Destroy callback of type 33: closes the object's socket.
void EmuSockObjectClose(EmuMachine* machine, EmuObject* object);
