// Intrusive doubly linked lists: waiter queues, owned mutants, messages and
// timers each keep a first and a last node and links inside their nodes.
#pragma once

template <typename Node, Node* Node::*Prev, Node* Node::*Next>
void EmuListAppend(Node** first, Node** last, Node* node) {
    node->*Next = nullptr;
    node->*Prev = *last;
    if (*last)
        (*last)->*Next = node;
    else
        *first = node;
    *last = node;
}

template <typename Node, Node* Node::*Prev, Node* Node::*Next>
void EmuListUnlink(Node** first, Node** last, Node* node) {
    if (node->*Prev)
        (node->*Prev)->*Next = node->*Next;
    else
        *first = node->*Next;
    if (node->*Next)
        (node->*Next)->*Prev = node->*Prev;
    else
        *last = node->*Prev;
    node->*Prev = node->*Next = nullptr;
}
