// Circular doubly linked lists threaded through a LIST_LINK embedded in each node (as a rule its first
// field, so a link pointer is also the node pointer). The head is a bare LIST_LINK; an empty list is a
// head linked to itself. A walk starts at the head's Next and ends when it comes back to the head.
#pragma once
#include "../../uefi/Base.h"

// LIST_LINK itself is in uefi/Base.h: shell file lists carry it across images.

// Next = Prev = Head. Returns Head.
LIST_LINK *ListInit(LIST_LINK *Head);
// Inserts Entry just before Head (at the tail). Returns Head.
LIST_LINK *ListAddTail(LIST_LINK *Head, LIST_LINK *Entry);
// Inserts Entry just after Head. Returns Head.
LIST_LINK *ListAddHead(LIST_LINK *Head, LIST_LINK *Entry);
// Takes Entry out of its list (its own links are left as they were). Returns the entry that followed it.
LIST_LINK *ListUnlink(LIST_LINK *Entry);
// Exchanges the places of two entries of one list, adjacent or not. Returns Second.
LIST_LINK *ListSwap(LIST_LINK *First, LIST_LINK *Second);
// Head's Next: Head itself when the list is empty.
LIST_LINK *ListFirst(const LIST_LINK *Head);
LIST_LINK *ListNext(const LIST_LINK *Entry);
BOOLEAN ListIsHead(const LIST_LINK *Head, const LIST_LINK *Entry);
// TRUE when Entry is not Head and is the last entry.
BOOLEAN ListIsLast(const LIST_LINK *Head, const LIST_LINK *Entry);
BOOLEAN ListIsEmpty(const LIST_LINK *Head);
// Step functions of one shape (Head, Entry), for walkers that take the direction as a parameter.
LIST_LINK *ListStepForward(const LIST_LINK *Head, const LIST_LINK *Entry);
LIST_LINK *ListStepBack(const LIST_LINK *Head, const LIST_LINK *Entry);
