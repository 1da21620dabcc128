// The smallest image there is: linked like our images so their debug directory can be examined.
extern "C" unsigned long long EfiEntry(void *, void *) { return 0; }
