// The preset lists of "popup" and "mapper" widgets: the text of a parameter's "options" metadata
// parsed into items. Items are separated by '|' (empty items are skipped). A popup item is its
// text, with its index as its value; a mapper item is NAME:VALUE, split at the first ':'.
#pragma once

namespace kovaosl {

class MapperValues {
public:
    // The number of items.
    virtual int count() const = 0;
    // The item's name; null outside the list.
    virtual const char* name(int i) const = 0;
    // Popup: the index; mapper: the value as a number, truncated.
    virtual int intValue(int i) const = 0;
    // n floats into out: popup: n copies of the index; mapper: the value's first n numbers
    // (separated by blanks or commas), the last repeated when fewer are given, 0 when none.
    virtual void values(int i, int n, float* out) const = 0;
    // Popup: the index; mapper: the value as a number (0 for none).
    virtual float floatValue(int i) const = 0;
    // Popup: null; mapper: the value's text (the name when the item has no ':').
    virtual const char* stringValue(int i) const = 0;
    // Frees the object.
    virtual void release() = 0;

protected:
    virtual ~MapperValues() = default;
};

// Null for a null or empty text, or one without items.
MapperValues* parseMapperMetadata(const char* options, int isMapper);

} // namespace kovaosl
