#pragma once
// Walks the spans of one row of a GPU scanline buffer from the left. Every
// collision and gap test of the kernels is a merge of two or more such walks.

#include "device/include/deviceCudaCommon/kernel_params.hpp"

namespace tgrx_core::cuda
{

struct SpanCursorT
{
    ScanlinesBufferAccessT m_Buffer;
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

    // The first span of the row, shifted right by offset. A row outside the
    // buffer or without entries has no span.
    TGRX_HD static SpanCursorT first(ScanlinesBufferAccessT const& buffer, int row, int offset)
    {
        SpanCursorT cursor{buffer, row, buffer.count(row), 0, 0, 0, false, 0, false};
        if (cursor.m_Count >= 2)
        {
            cursor.m_Start = offset + buffer.entry(0, row);
            cursor.m_End = cursor.m_Start + buffer.entry(1, row);
            cursor.m_Next = 2;
            cursor.m_Valid = true;
        }
        return cursor;
    }

    // Another span follows the current one.
    TGRX_HD bool hasNext() const { return m_Valid && m_Next + 1 < m_Count; }
    // The gap between the current span and the next; only with hasNext().
    TGRX_HD int gapAfter() const { return m_Buffer.entry(m_Next, m_Row); }

    TGRX_HD void advance()
    {
        if (!hasNext())
        {
            m_Valid = false;
            return;
        }
        m_Start = m_End + gapAfter();
        m_End = m_Start + m_Buffer.entry(m_Next + 1, m_Row);
        m_Next += 2;
    }

    // Skips the spans that end at or before position; the current span, if
    // any, then ends after it.
    TGRX_HD void skipEndingBy(int position)
    {
        while (m_Valid && m_End <= position)
        {
            m_PassedEnd = m_End;
            m_Passed = true;
            advance();
        }
    }

    // The current span overlaps [start, end) (touching is no overlap).
    TGRX_HD bool overlaps(int start, int end) const { return m_Valid && m_Start < end && m_End > start; }

    // How far a span [start, start + length) that collides with the current
    // span must move right: past the current span and past every following
    // gap too short to hold it.
    TGRX_HD int shiftPast(int start, int length)
    {
        while (hasNext() && gapAfter() < length)
            advance();
        return m_End - start;
    }

    // Gap from the last skipped span to position; kIntMax when none was skipped.
    TGRX_HD int gapBefore(int position) const { return m_Passed ? position - m_PassedEnd : kIntMax; }
    // Gap from position to the current span (negative when it overlaps);
    // kIntMax when no span is left.
    TGRX_HD int gapAfterPosition(int position) const { return m_Valid ? m_Start - position : kIntMax; }
};

} // namespace tgrx_core::cuda
