// sizeof a class's object struct as this build's compiler lays it out, for the build to read
// back into host/TARGET.size (cmake/ReadObjectSize.cmake), which packaging/check-macho.py
// compares with the size the set-up routine registers: the class's own file, then the size
// as digits in a record of the object file's data, as CMake's CheckTypeSize writes one, so
// that a cross build needs to run nothing. Compiled beside the library, never linked; the
// build names the class's file (KOLVAR_OBJECT_SOURCE) and its struct (KOLVAR_OBJECT_STRUCT).
#include KOLVAR_OBJECT_SOURCE

#include <cstddef>

// "KOLVAR_OBJECT_SIZE[nnnnn]", the size in five digits.
struct ObjectSizeRecord {
    char text[sizeof("KOLVAR_OBJECT_SIZE[00000]")];
};

static constexpr ObjectSizeRecord objectSizeRecord(std::size_t size)
{
    ObjectSizeRecord r{"KOLVAR_OBJECT_SIZE[00000]"};
    for (std::size_t at = sizeof("KOLVAR_OBJECT_SIZE[") - 1, place = 10000; place > 0;
         ++at, place /= 10)
        r.text[at] = static_cast<char>('0' + size / place % 10);
    return r;
}
static_assert(sizeof(KOLVAR_OBJECT_STRUCT) < 100000, "five digits in the record");

extern "C" __attribute__((used)) const ObjectSizeRecord kolvar_object_size_record =
    objectSizeRecord(sizeof(KOLVAR_OBJECT_STRUCT));
