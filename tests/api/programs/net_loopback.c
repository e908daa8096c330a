// Two sockets of the program talk over the machine's loopback: a worker
// blocks in accept until main connects and sends at once (the connection is
// made, the data waits for the accept), then events order the reply. Then a
// UDP pair on port 53, select, ioctlsocket, FD_ISSET, the host name and the
// address helpers. Exit code 0 when every check holds, else the number of the
// first that failed.
#include <winsock2.h>
#include <windows.h>

static SOCKET listener;
static SOCKET served;
static HANDLE accepted, sent, replied;
static volatile LONG workerFailed;

static int Same(const char* a, const char* b, int length) {
    for (int i = 0; i < length; ++i)
        if (a[i] != b[i])
            return 0;
    return 1;
}

static struct sockaddr_in Address(u_long address, u_short port) {
    struct sockaddr_in a;
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    for (int i = 0; i < 8; ++i)
        a.sin_zero[i] = 0;
    return a;
}

static DWORD WINAPI Serve(LPVOID unused) {
    (void)unused;
    char text[8];
    served = accept(listener, NULL, NULL);
    SetEvent(accepted);
    WaitForSingleObject(sent, INFINITE);
    if (served == INVALID_SOCKET || recv(served, text, sizeof text, 0) != 4 ||
        !Same(text, "ping", 4))
        workerFailed = 1;
    if (send(served, "pong!", 5, 0) != 5)
        workerFailed = 1;
    SetEvent(replied);
    return 0;
}

static int Run(void) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 1;
    accepted = CreateEventA(NULL, FALSE, FALSE, NULL);
    sent = CreateEventA(NULL, FALSE, FALSE, NULL);
    replied = CreateEventA(NULL, FALSE, FALSE, NULL);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in any = Address(INADDR_ANY, 5000);
    if (bind(listener, (struct sockaddr*)&any, sizeof any) != 0 || listen(listener, 1) != 0)
        return 2;
    HANDLE worker = CreateThread(NULL, 0, Serve, NULL, 0, NULL);
    if (!worker)
        return 3;
    Sleep(10);  // the worker now waits in accept

    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in local = Address(inet_addr("127.0.0.1"), 5000);
    if (connect(client, (struct sockaddr*)&local, sizeof local) != 0)
        return 4;
    if (send(client, "ping", 4, 0) != 4)
        return 6;
    if (WaitForSingleObject(accepted, INFINITE) != WAIT_OBJECT_0 || served == INVALID_SOCKET)
        return 5;
    SetEvent(sent);
    WaitForSingleObject(replied, INFINITE);
    if (workerFailed)
        return 7;
    u_long pending = 0;
    if (ioctlsocket(client, FIONREAD, &pending) != 0 || pending != 5)
        return 8;
    char text[16];
    if (recv(client, text, sizeof text, 0) != 5 || !Same(text, "pong!", 5))
        return 9;

    // A datagram from one socket of the program to another.
    SOCKET dns = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in port53 = Address(INADDR_ANY, 53);
    if (bind(dns, (struct sockaddr*)&port53, sizeof port53) != 0)
        return 10;
    SOCKET asker = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = Address(inet_addr("127.0.0.1"), 53);
    if (sendto(asker, "query", 5, 0, (struct sockaddr*)&to, sizeof to) != 5)
        return 11;
    struct sockaddr_in from;
    int fromLength = sizeof from;
    if (recvfrom(dns, text, sizeof text, 0, (struct sockaddr*)&from, &fromLength) != 5 ||
        !Same(text, "query", 5))
        return 12;
    const unsigned char* source = (const unsigned char*)&from.sin_addr;
    if (from.sin_family != AF_INET || source[0] != 10 || source[1] != 0 || source[2] != 0 ||
        source[3] != 1 || fromLength != sizeof from)
        return 13;

    // Nothing to read: a zero timeval returns at once.
    fd_set reads;
    FD_ZERO(&reads);
    FD_SET(client, &reads);
    struct timeval zero = {0, 0};
    if (select(0, &reads, NULL, NULL, &zero) != 0 || FD_ISSET(client, &reads))
        return 14;
    fd_set writes;
    FD_ZERO(&writes);
    FD_SET(listener, &writes);
    FD_SET(client, &writes);
    if (select(0, NULL, &writes, NULL, &zero) != 1 || !FD_ISSET(client, &writes) ||
        FD_ISSET(listener, &writes))
        return 15;

    u_long nonBlocking = 1;
    if (ioctlsocket(listener, FIONBIO, &nonBlocking) != 0 ||
        accept(listener, NULL, NULL) != INVALID_SOCKET)
        return 16;

    char name[32];
    if (gethostname(name, sizeof name) != 0 || !Same(name, "hostname", 9))
        return 17;
    struct hostent* own = gethostbyname(name);
    if (!own || !Same(own->h_name, "hostname", 9) || own->h_addrtype != AF_INET ||
        own->h_length != 4 || own->h_aliases[0] || own->h_addr_list[1] ||
        *(u_long*)own->h_addr_list[0] != inet_addr("10.0.0.1"))
        return 18;
    struct in_addr address;
    address.s_addr = inet_addr("192.168.0.1");
    const char* dotted = inet_ntoa(address);
    if (!dotted || !Same(dotted, "192.168.0.1", 12))
        return 19;
    if (inet_addr("1.2.3.256") != INADDR_NONE || inet_addr("100.200.100.2001") != INADDR_NONE)
        return 20;
    if (htons(0x1234) != 0x3412 || htonl(0x01020304) != 0x04030201 || ntohs(0x3412) != 0x1234)
        return 21;
    if (closesocket(client) != 0 || closesocket(served) != 0 || WSACleanup() != 0)
        return 22;
    if (WaitForSingleObject(worker, INFINITE) != WAIT_OBJECT_0)
        return 23;
    return 0;
}

void start(void) {
    ExitProcess(Run());
}
