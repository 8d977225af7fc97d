// The pictures the front end reads the input into, and what it says about
// the input as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/input.h"
#include "app/input_readers.h"

#include <nuvex/nuvex.h>

// The last whole picture (coded again when the input has ended) and the one
// being read, which becomes the last only when it is whole.
struct picture_buffers {
    uint8_t* last[3] = {};
    uint8_t* next[3] = {};
    // With -frames no picture is kept for repeating: each is read straight
    // into the encoder's frame that codes it, where the encoder allows.
    nvx_encoder* in_place = nullptr;
    const uint8_t* read[3] = {};   // the picture read last
    // The encoder whose input pictures the readers may fill (not for an HEIF
    // grid, whose tiles are cut from the last picture), and the most pictures
    // the run reads (-1: all).
    nvx_encoder* lender = nullptr;
    int64_t read_limit = -1;
    input_readers* readers = nullptr;
    bool readers_tried = false;
};

bool allocate_pictures(picture_buffers* p, size_t luma_bytes);
void free_pictures(picture_buffers* p);

// Opens the input and reads a Y4M stream header, whose sizes may be up to
// max_side, or opens a media file as request asks. Returns false after one
// line saying why the run cannot start, or silently after Ctrl-C.
bool open_input(picture_input* in, const std::string& path, int max_side, const media_request& request);
// Reads the next picture; only a whole one replaces the last picture. Sets
// *ended at the input's end, and when Ctrl-C came (the picture being read
// is then not taken). Returns false after a read error or broken framing,
// which it reports.
bool read_next_picture(picture_input* in, picture_buffers* p, int width, int height, bool* ended);
// Ends the reading ahead, its pictures given back, the input positioned
// after the last picture taken. Before the encoder closes.
void end_reading_ahead(picture_buffers* p);

// Whole pictures in the input: those read and those its unread bytes hold
// (Y4M pictures counted with the last FRAME line's length); -1 for a pipe.
int64_t pictures_in_input(const picture_input* in, size_t picture_bytes);
// A raw input file that is not a whole number of pictures: one warning.
void warn_of_partial_size(const picture_input* in, size_t picture_bytes, int width, int height);
// A run without -frames codes 40 pictures: a longer input file gets a note.
void report_uncoded_pictures(const picture_input* in, size_t picture_bytes, int coded);
