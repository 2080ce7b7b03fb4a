/* Paths of an update that name every file (the entries of a reference file, the files an update
   wrote), each stored once in one block of text, in ascending order of their bytes as
   std::set<std::string> orders them, with a value beside each one where the table has one.
   A path costs its bytes and eight more, where a set costs a tree node and an allocation of
   its own for it: about 30 bytes for an entry where a set takes about 110. A text of more
   than a terabyte, or a path of more than 8 MiB, is not put in.

   Paths that come in order (a walk's) are appended. One that comes out of order (the lines of
   a reference file, in their search order; a second copy into the same tree) is appended too,
   and the next look-up or walk sorts it in: a path put twice is kept once, its values merged.
   A path taken out is only marked so: a walk may go on past it, and what it handled stays
   handled (see C_CorvaneData's forget calls). */
#ifndef CORVANE_PATHTABLE_H
#define CORVANE_PATHTABLE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

/* A list without values. */
struct NoValue {
    /* What a path put twice keeps. */
    void merge(const NoValue&) {}
};

template <typename Value> class PathTable {
    /* Where a path lies in the text (40 bits of offset: a terabyte of paths), its length
       (23 bits: longer than any line a reference file may hold is refused) and whether it is
       taken out. */
    struct Slot {
        std::uint64_t bits;
        static Slot at(std::size_t offset, std::size_t length) {
            return {static_cast<std::uint64_t>(offset) |
                    (static_cast<std::uint64_t>(length) << 40)};
        }
        std::size_t offset() const { return static_cast<std::size_t>(bits & 0xFFFFFFFFFFull); }
        std::size_t length() const { return static_cast<std::size_t>((bits >> 40) & 0x7FFFFF); }
        bool gone() const { return (bits >> 63) != 0; }
        void setGone(bool gone) { bits = gone ? bits | (1ull << 63) : bits & ~(1ull << 63); }
    };

  public:
    /* The longest path a table holds, 8 MiB: far beyond any the system takes (PATH_MAX). */
    static constexpr std::size_t kLongest = 0x7FFFFF;

    /* Walks the paths that are in the table, in order. The path is valid until the walk moves
       on; taking paths out of the table (forget) during the walk is allowed, putting new ones
       in is not. */
    class const_iterator {
      public:
        const_iterator(const PathTable* table, std::size_t at) : m_table(table), m_at(at) {
            skipGone();
        }
        const std::string& operator*() const {
            m_path.assign(m_table->text(m_at), m_table->m_slots[m_at].length());
            return m_path;
        }
        const std::string* operator->() const { return &**this; }
        const Value& value() const { return m_table->m_values[m_at]; }
        const_iterator& operator++() {
            ++m_at;
            skipGone();
            return *this;
        }
        bool operator==(const const_iterator& other) const { return m_at == other.m_at; }
        bool operator!=(const const_iterator& other) const { return m_at != other.m_at; }

      private:
        void skipGone() {
            while (m_at < m_table->m_slots.size() && m_table->m_slots[m_at].gone())
                ++m_at;
        }
        const PathTable* m_table;
        std::size_t m_at;
        mutable std::string m_path;
    };

    const_iterator begin() const {
        settle();
        return const_iterator(this, 0);
    }
    const_iterator end() const {
        settle();
        return const_iterator(this, m_slots.size());
    }
    std::size_t size() const {
        settle();
        return m_present;
    }
    bool empty() const { return size() == 0; }
    std::size_t count(const std::string& path) const { return find(path) != nullptr ? 1 : 0; }

    /* The value of the path, or null when it is not in the table. */
    const Value* find(const std::string& path) const {
        const std::size_t at = locate(path);
        return at == npos ? nullptr : &m_values[at];
    }
    Value* find(const std::string& path) {
        const std::size_t at = locate(path);
        return at == npos ? nullptr : &m_values[at];
    }

    /* Puts the path in with value, merged into the value it had when it is in already. False
       (nothing put) for a path too long to be one. */
    bool put(const std::string& path, const Value& value) {
        if (path.size() > kLongest ||
            static_cast<std::uint64_t>(m_text.size()) + path.size() > 0xFFFFFFFFFFull)
            return false;
        if (m_present == 0 && !m_slots.empty())
            clear(); // everything was taken out: start again
        if (!m_slots.empty() && m_sorted == m_slots.size()) {
            const int order = compare(m_slots.size() - 1, path);
            if (order == 0) {
                Slot& last = m_slots.back();
                if (last.gone()) {
                    last.setGone(false);
                    m_values.back() = value;
                    ++m_present;
                } else {
                    m_values.back().merge(value);
                }
                return true;
            }
            if (order > 0) {
                // Out of order: a path already in is merged now, a new one waits to be sorted.
                if (Value* found = find(path)) {
                    found->merge(value);
                    return true;
                }
            }
        }
        append(path, value);
        if (m_sorted + 1 == m_slots.size() && (m_sorted == 0 || compare(m_sorted - 1, path) < 0))
            m_sorted = m_slots.size();
        return true;
    }

    /* Takes the path out; false when it was not in. */
    bool forget(const std::string& path) {
        const std::size_t at = locate(path);
        if (at == npos)
            return false;
        m_slots[at].setGone(true);
        m_values[at] = Value();
        --m_present;
        return true;
    }

    void clear() {
        std::string().swap(m_text);
        std::vector<Slot>().swap(m_slots);
        std::vector<Value>().swap(m_values);
        m_sorted = 0;
        m_present = 0;
    }

  private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    const char* text(std::size_t at) const { return m_text.data() + m_slots[at].offset(); }

    int compare(std::size_t at, const std::string& path) const {
        return compareText(text(at), m_slots[at].length(), path.data(), path.size());
    }
    static int compareText(const char* a, std::size_t an, const char* b, std::size_t bn) {
        const int c = std::char_traits<char>::compare(a, b, std::min(an, bn));
        return c != 0 ? c : an < bn ? -1 : an > bn ? 1 : 0;
    }

    void append(const std::string& path, const Value& value) {
        const std::size_t offset = m_text.size();
        m_text.append(path);
        m_slots.push_back(Slot::at(offset, path.size()));
        m_values.push_back(value);
        ++m_present;
    }

    /* The index of the path in the table (not taken out), or npos. */
    std::size_t locate(const std::string& path) const {
        settle();
        std::size_t low = 0;
        std::size_t high = m_slots.size();
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            const int order = compare(middle, path);
            if (order == 0)
                return m_slots[middle].gone() ? npos : middle;
            if (order < 0)
                low = middle + 1;
            else
                high = middle;
        }
        return npos;
    }

    /* Sorts in the paths that came out of order: one order for all, each path once (its
       values merged in the order they were put), nothing taken out kept. */
    void settle() const {
        if (m_sorted == m_slots.size())
            return;
        std::vector<std::size_t> order(m_slots.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
            return compareText(text(a), m_slots[a].length(), text(b), m_slots[b].length()) < 0;
        });
        std::string text;
        std::vector<Slot> slots;
        std::vector<Value> values;
        text.reserve(m_text.size());
        slots.reserve(m_present);
        values.reserve(m_present);
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::size_t at = order[i];
            if (m_slots[at].gone())
                continue;
            const std::size_t length = m_slots[at].length();
            if (!slots.empty() && compareText(text.data() + slots.back().offset(),
                                              slots.back().length(), this->text(at), length) == 0) {
                values.back().merge(m_values[at]);
                continue;
            }
            const std::size_t offset = text.size();
            text.append(this->text(at), length);
            slots.push_back(Slot::at(offset, length));
            values.push_back(m_values[at]);
        }
        m_text.swap(text);
        m_slots.swap(slots);
        m_values.swap(values);
        m_sorted = m_slots.size();
        m_present = m_slots.size();
    }

    /* Sorting in is a reading's work: the table stays what it holds. */
    mutable std::string m_text;
    mutable std::vector<Slot> m_slots;
    mutable std::vector<Value> m_values;
    mutable std::size_t m_sorted = 0; // the first m_sorted slots are in order, each path once
    mutable std::size_t m_present = 0;
};

typedef PathTable<NoValue> PathList;

#endif
