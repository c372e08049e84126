#pragma once
// A download made into the chosen format: the carried converter written out, asked what the
// download holds, run on it, and its file put in place; the parts live beside this one.

#include "convert/converter_arguments.h"
#include "convert/converter_run.h"
#include "convert/embedded_converter.h"
#include "convert/output_place.h"
#include "download/file_stream.h"
#include "download/working_name.h"
#include "event/stop_signal.h"

namespace clipwell {

// The format that keeps the sound alone.
inline constexpr int mp3_format_index = 5;

// Converts (or, for FLV from Flash video, moves) the download into a new file that takes the
// target's name only when it is good, deletes the working files and tells the job that it is idle
// again. A download of the services' own roads (place.flash_on_trust) that the converter cannot
// read is moved for FLV as it is, as their Flash video always was; one in another container is
// remuxed into FLV. Nothing at the target is
// replaced without the user's word: a file that appeared there since the question, or changed
// since the Yes, brings the question again, and a No keeps the new video beside it. When the
// conversion fails the download and any old target stay, and the failure, naming where the
// download was kept, leaves this function once the rest is done. A conversion cancelled by the
// job's abandon keeps the download as well and ends quietly. sound: the sound of the video when
// it came as a file of its own; the converter joins the two. The sound file goes once the video
// is saved and stays, as a download does, when it is not.
void make_output(TConverterFile converter, TFileStream& download, TOutputPlace place,
                 int format_index, TConversionReport& job, TStopSignal& abandon,
                 TFileStream* sound = nullptr);

}  // namespace clipwell
