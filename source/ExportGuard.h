/* No C++ exception may cross an export: an allocation or conversion failure inside one
   gives the failure result. The trace scope inside the body still writes its Leaving record
   while the stack unwinds. */
#ifndef CORVANE_EXPORTGUARD_H
#define CORVANE_EXPORTGUARD_H

template <typename Body> int guardExport(Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return 1;
    }
}

#endif
