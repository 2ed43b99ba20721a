// The message list of the stored state: a list of ChatMessage kept in shared chunks of a fixed size.
//
// It reads like a QList<ChatMessage>, but a copy shares its chunks and a change copies only the
// chunk it touches (and the small table of chunks). Appending to a list whose chunks another copy
// still holds, such as the state a save is writing on the store's worker, therefore costs at most
// one chunk, however long the conversation has grown. Element i always lies in chunk
// i / chunkSize: every chunk but the last is full, which keeps equality of two lists that share
// chunks cheap (shared chunks compare by their data pointer).
#pragma once

#include <QList>

#include <algorithm>
#include <compare>
#include <initializer_list>
#include <iterator>
#include <utility>

template <typename T> class ChunkedList {
public:
    static constexpr qsizetype chunkSize = 256;
    using Chunk = QList<T>;
    using value_type = T;
    using size_type = qsizetype;
    using difference_type = qsizetype;
    using reference = T &;
    using const_reference = const T &;

    template <bool Const> class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = qsizetype;
        using pointer = std::conditional_t<Const, const T *, T *>;
        using reference = std::conditional_t<Const, const T &, T &>;
        using ChunkPointer = std::conditional_t<Const, const Chunk *, Chunk *>;

        Iterator() = default;
        Iterator(ChunkPointer chunks, qsizetype index) : m_chunks(chunks), m_index(index) {}
        operator Iterator<true>() const requires(!Const) { return Iterator<true>(m_chunks, m_index); } // NOLINT

        reference operator*() const {
            // Mutable iterators are made after every chunk was detached, so data() copies nothing.
            if constexpr (Const)
                return m_chunks[m_index / chunkSize].constData()[m_index % chunkSize];
            else
                return m_chunks[m_index / chunkSize].data()[m_index % chunkSize];
        }
        pointer operator->() const { return &**this; }
        reference operator[](qsizetype n) const { return *(*this + n); }
        Iterator &operator++() {
            ++m_index;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++m_index;
            return old;
        }
        Iterator &operator--() {
            --m_index;
            return *this;
        }
        Iterator operator--(int) {
            Iterator old = *this;
            --m_index;
            return old;
        }
        Iterator &operator+=(qsizetype n) {
            m_index += n;
            return *this;
        }
        Iterator &operator-=(qsizetype n) {
            m_index -= n;
            return *this;
        }
        friend Iterator operator+(Iterator it, qsizetype n) { return it += n; }
        friend Iterator operator+(qsizetype n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, qsizetype n) { return it -= n; }
        friend qsizetype operator-(const Iterator &a, const Iterator &b) { return a.m_index - b.m_index; }
        friend bool operator==(const Iterator &a, const Iterator &b) { return a.m_index == b.m_index; }
        friend auto operator<=>(const Iterator &a, const Iterator &b) { return a.m_index <=> b.m_index; }

    private:
        ChunkPointer m_chunks = nullptr;
        qsizetype m_index = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    ChunkedList() = default;
    ChunkedList(std::initializer_list<T> items) {
        for (const T &item : items)
            append(item);
    }
    ChunkedList(const QList<T> &items) { // NOLINT: implicit, so that a QList can be assigned
        m_chunks.reserve((items.size() + chunkSize - 1) / chunkSize);
        for (qsizetype i = 0; i < items.size(); i += chunkSize)
            m_chunks.append(items.mid(i, chunkSize));
        m_size = items.size();
    }
    // A plain list of the same elements (copies every element handle).
    QList<T> toList() const {
        QList<T> list;
        list.reserve(m_size);
        for (const Chunk &chunk : m_chunks)
            list.append(chunk);
        return list;
    }
    operator QList<T>() const { return toList(); } // NOLINT: implicit on purpose

    qsizetype size() const { return m_size; }
    qsizetype count() const { return m_size; }
    qsizetype length() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    bool empty() const { return m_size == 0; }

    const T &at(qsizetype i) const { return m_chunks.at(i / chunkSize).at(i % chunkSize); }
    const T &operator[](qsizetype i) const { return at(i); }
    T &operator[](qsizetype i) { return m_chunks[i / chunkSize][i % chunkSize]; }
    T value(qsizetype i) const { return i >= 0 && i < m_size ? at(i) : T(); }
    const T &first() const { return at(0); }
    const T &last() const { return at(m_size - 1); }
    const T &constFirst() const { return at(0); }
    const T &constLast() const { return at(m_size - 1); }
    T &first() { return (*this)[0]; }
    T &last() { return (*this)[m_size - 1]; }
    // The storage of the first element: equal for copies that share it.
    const T *constData() const { return m_chunks.isEmpty() ? nullptr : m_chunks.constFirst().constData(); }

    const_iterator begin() const { return const_iterator(m_chunks.constData(), 0); }
    const_iterator end() const { return const_iterator(m_chunks.constData(), m_size); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    const_iterator constBegin() const { return begin(); }
    const_iterator constEnd() const { return end(); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    const_reverse_iterator crbegin() const { return rbegin(); }
    const_reverse_iterator crend() const { return rend(); }
    // Mutable iteration makes every chunk this list's own first, as QList does.
    iterator begin() {
        detachAll();
        return iterator(m_chunks.data(), 0);
    }
    iterator end() {
        detachAll();
        return iterator(m_chunks.data(), m_size);
    }

    // The chunks in order, for code that walks them (the encoder).
    const QList<Chunk> &chunks() const { return m_chunks; }

    void reserve(qsizetype) {} // chunks are allocated as they fill
    void clear() {
        m_chunks.clear();
        m_size = 0;
    }
    void append(const T &item) {
        if (m_size % chunkSize == 0)
            newChunk().append(item);
        else
            m_chunks.last().append(item);
        ++m_size;
    }
    void append(T &&item) {
        if (m_size % chunkSize == 0)
            newChunk().append(std::move(item));
        else
            m_chunks.last().append(std::move(item));
        ++m_size;
    }
    void append(const QList<T> &items) {
        for (const T &item : items)
            append(item);
    }
    void push_back(const T &item) { append(item); }
    void push_back(T &&item) { append(std::move(item)); }
    ChunkedList &operator<<(const T &item) {
        append(item);
        return *this;
    }
    ChunkedList &operator+=(const T &item) {
        append(item);
        return *this;
    }

    // Changes that move elements between chunks rebuild the list; they are rare and linear anyway.
    template <typename Predicate> qsizetype removeIf(Predicate predicate) {
        QList<T> list = toList();
        const qsizetype removed = list.removeIf(predicate);
        if (removed)
            *this = ChunkedList(list);
        return removed;
    }
    void removeAt(qsizetype i) {
        QList<T> list = toList();
        list.removeAt(i);
        *this = ChunkedList(list);
    }
    void insert(qsizetype i, const T &item) {
        if (i == m_size)
            return append(item);
        QList<T> list = toList();
        list.insert(i, item);
        *this = ChunkedList(list);
    }
    void swapItemsAt(qsizetype i, qsizetype j) { std::swap((*this)[i], (*this)[j]); }

    bool operator==(const ChunkedList &other) const {
        // Equal sizes mean equal chunking; chunks shared by both compare by pointer inside QList.
        return m_size == other.m_size && m_chunks == other.m_chunks;
    }
    bool operator!=(const ChunkedList &other) const { return !(*this == other); }

private:
    Chunk &newChunk() {
        Chunk &chunk = m_chunks.emplace_back();
        chunk.reserve(chunkSize);
        return chunk;
    }
    void detachAll() {
        for (Chunk &chunk : m_chunks)
            chunk.detach();
    }

    QList<Chunk> m_chunks;
    qsizetype m_size = 0;
};
