/* The update exports when the settings store cannot be created. The store is the one object
   the library allocates with new (std::nothrow); this executable replaces that operator, and
   the library's call binds to the replacement, so that the allocation fails for real. */
#include "test_update_support.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {
bool g_failNothrowNew = false;
} // namespace

/* Through the throwing forms, so that what these return is released by the matching
   operator delete. */
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_failNothrowNew)
        return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (g_failNothrowNew)
        return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {
class UpdateNoStore : public UpdateTest {};

TEST_F(UpdateNoStore, EveryUpdateExportFailsWithItsRecord) {
    CorvaneSetup setup;
    setup.rollback = "TRUE";
    load(setup);
    writeAt("inst/a.txt", "old");
    writeAt("stage/a.txt", "new");
    writeRef("ref.txt", {"\\a.txt"});
    const std::string inst = winPath("inst");
    const std::string stage = winPath("stage");
    const std::string ref = winPath("ref.txt");
    const std::string fusion = winPath("fusion.txt");
    const std::string merged = winPath("merged");
    const auto before = snapshot(dir());

    struct Case {
        std::string name;
        std::function<int()> call;
        Records expected;
    };
    const std::vector<Case> cases{
        {"checkDataMaj", [&] { return api.checkDataMaj(ref.c_str(), stage.c_str()); },
         enter("checkDataMaj", {{"FileRef ", ref}, {"Destination ", stage}}) +
             Records{Error("checkDataMaj : error")} + leave("checkDataMaj", 1)},
        {"prepareMaj",
         [&] { return api.prepareMaj(ref.c_str(), stage.c_str(), fusion.c_str(), merged.c_str()); },
         enter("prepareMaj", {{"FileRef ", ref},
                              {"Destination ", stage},
                              {"FileRefFusion ", fusion},
                              {"DestinationFusion ", merged}}) +
             Records{Error("\tprepareMaj : error of Corvane instance ")} + leave("prepareMaj", 1)},
        {"applyCopyMaj", [&] { return api.applyCopyMaj(inst.c_str(), stage.c_str(), ref.c_str()); },
         enter("applyCopyMaj", {{"Destination ", inst}, {"Source ", stage}, {"FileRef ", ref}}) +
             Records{Error("\tapplyCopyMaj : Error ")} + leave("applyCopyMaj", 1)},
        {"rollBackCopyMaj", [&] { return api.rollBackCopyMaj(); },
         Records{Info("Entering rollBackCopyMaj"), Error("rollBackCopyMaj : Error ")} +
             leave("rollBackCopyMaj", 1)},
        {"majApplied", [&] { return api.majApplied(inst.c_str(), ref.c_str(), stage.c_str()); },
         enter("majApplied", {{"Destination ", inst}, {"FileRef ", ref}, {"Origine ", stage}}) +
             Records{Error("\tmajApplied : Error ")} + leave("majApplied", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        g_failNothrowNew = true;
        const int result = c.call();
        g_failNothrowNew = false;
        EXPECT_EQ(result, 1);
        EXPECT_EQ(newRecords(), c.expected);
    }
    EXPECT_EQ(snapshot(dir()), before);

    // The same library with its store: the copy works, so the failures above were the
    // store's.
    mark();
    EXPECT_EQ(api.applyCopyMaj(inst.c_str(), stage.c_str(), ref.c_str()), 0);
    EXPECT_EQ(readFile(path("inst/a.txt")), "new");
}
} // namespace
