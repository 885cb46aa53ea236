#ifndef TGRX_SPAN_CURSOR_GLSL
#define TGRX_SPAN_CURSOR_GLSL
// Walks the spans of one row of a scanline buffer (GPU scanline layout) from
// the left, as the CUDA kernels' SpanCursorT does; every collision and gap
// test of the search shaders merges two or more such walks.
//
// GLSL has no buffer pointers: a buffer is named by a number, and the shader
// that includes this file first defines
//     int scanCell(int bufferId, int index)
// returning element `index` of that buffer.

// A scanline buffer as the shaders read it.
struct ScanBufferT
{
    int m_Id;
    int m_Stride;
    int m_Rows;
};

// Entry count of a row; a row outside the buffer reads as empty.
int scanCount(ScanBufferT scanBuffer, int row)
{
    if (row < 0 || row >= scanBuffer.m_Rows)
        return 0;
    return scanCell(scanBuffer.m_Id, row);
}

// Entry k (gap, span, gap, ...) of a row with more than k entries.
int scanEntry(ScanBufferT scanBuffer, int k, int row)
{
    return scanCell(scanBuffer.m_Id, scanlineIndex(k + 1, row, scanBuffer.m_Stride));
}

struct SpanCursorT
{
    ScanBufferT m_Buffer;
    int m_Row;
    int m_Count;
    // Index of the gap after the current span.
    int m_Next;
    // The current span [m_Start, m_End), valid while m_Valid.
    int m_Start;
    int m_End;
    bool m_Valid;
    // The end of the last span skipped by skipEndingBy, valid once m_Passed.
    int m_PassedEnd;
    bool m_Passed;
};

// The first span of the row, shifted right by offset.
SpanCursorT firstSpan(ScanBufferT scanBuffer, int row, int offset)
{
    SpanCursorT cursor = SpanCursorT(scanBuffer, row, scanCount(scanBuffer, row), 0, 0, 0, false, 0, false);
    if (cursor.m_Count >= 2)
    {
        cursor.m_Start = offset + scanEntry(scanBuffer, 0, row);
        cursor.m_End = cursor.m_Start + scanEntry(scanBuffer, 1, row);
        cursor.m_Next = 2;
        cursor.m_Valid = true;
    }
    return cursor;
}

// Another span follows the current one.
bool hasNext(SpanCursorT cursor)
{
    return cursor.m_Valid && cursor.m_Next + 1 < cursor.m_Count;
}

// The gap between the current span and the next; only with hasNext().
int gapAfter(SpanCursorT cursor)
{
    return scanEntry(cursor.m_Buffer, cursor.m_Next, cursor.m_Row);
}

void advance(inout SpanCursorT cursor)
{
    if (!hasNext(cursor))
    {
        cursor.m_Valid = false;
        return;
    }
    cursor.m_Start = cursor.m_End + gapAfter(cursor);
    cursor.m_End = cursor.m_Start + scanEntry(cursor.m_Buffer, cursor.m_Next + 1, cursor.m_Row);
    cursor.m_Next += 2;
}

// Skips the spans that end at or before position.
void skipEndingBy(inout SpanCursorT cursor, int position)
{
    while (cursor.m_Valid && cursor.m_End <= position)
    {
        cursor.m_PassedEnd = cursor.m_End;
        cursor.m_Passed = true;
        advance(cursor);
    }
}

// The current span overlaps [start, end) (touching is no overlap).
bool overlaps(SpanCursorT cursor, int start, int end)
{
    return cursor.m_Valid && cursor.m_Start < end && cursor.m_End > start;
}

// How far a span [start, start + length) that collides with the current span
// must move right: past it and past every following gap too short to hold it.
int shiftPast(inout SpanCursorT cursor, int start, int length)
{
    while (hasNext(cursor) && gapAfter(cursor) < length)
        advance(cursor);
    return cursor.m_End - start;
}

const int kIntMax = 2147483647;

// Gap from the last skipped span to position; kIntMax when none was skipped.
int gapBefore(SpanCursorT cursor, int position)
{
    return cursor.m_Passed ? position - cursor.m_PassedEnd : kIntMax;
}

// Gap from position to the current span (negative when it overlaps);
// kIntMax when no span is left.
int gapAfterPosition(SpanCursorT cursor, int position)
{
    return cursor.m_Valid ? cursor.m_Start - position : kIntMax;
}

#endif // TGRX_SPAN_CURSOR_GLSL
