#include "Lists.h"

LIST_LINK *ListInit(LIST_LINK *Head) {
  Head->Next = Head;
  Head->Prev = Head;
  return Head;
}

LIST_LINK *ListAddTail(LIST_LINK *Head, LIST_LINK *Entry) {
  Entry->Next = Head;
  Entry->Prev = Head->Prev;
  Head->Prev->Next = Entry;
  Head->Prev = Entry;
  return Head;
}

LIST_LINK *ListAddHead(LIST_LINK *Head, LIST_LINK *Entry) {
  Entry->Next = Head->Next;
  Entry->Prev = Head;
  Head->Next->Prev = Entry;
  Head->Next = Entry;
  return Head;
}

LIST_LINK *ListUnlink(LIST_LINK *Entry) {
  LIST_LINK *Following = Entry->Next;
  Entry->Prev->Next = Following;
  Following->Prev = Entry->Prev;
  return Following;
}

LIST_LINK *ListSwap(LIST_LINK *First, LIST_LINK *Second) {
  if (First == Second) return Second;
  // Take Second out and put it where First was; then put First where Second was. Adjacent entries need
  // the anchor taken after the first move.
  LIST_LINK *AfterSecond = ListUnlink(Second);
  if (AfterSecond == First) {
    // Second stood just before First: putting Second back after First finishes the exchange.
    ListAddHead(First, Second);
    return Second;
  }
  ListAddTail(First, Second);  // Second now stands just before First
  ListUnlink(First);
  ListAddTail(AfterSecond, First);  // First goes where Second was
  return Second;
}

LIST_LINK *ListFirst(const LIST_LINK *Head) { return Head->Next; }
LIST_LINK *ListNext(const LIST_LINK *Entry) { return Entry->Next; }
BOOLEAN ListIsHead(const LIST_LINK *Head, const LIST_LINK *Entry) { return Head == Entry; }
BOOLEAN ListIsLast(const LIST_LINK *Head, const LIST_LINK *Entry) { return Entry != Head && Head->Prev == Entry; }
BOOLEAN ListIsEmpty(const LIST_LINK *Head) { return Head->Next == Head; }
LIST_LINK *ListStepForward(const LIST_LINK *, const LIST_LINK *Entry) { return Entry->Next; }
LIST_LINK *ListStepBack(const LIST_LINK *, const LIST_LINK *Entry) { return Entry->Prev; }
