#pragma once

namespace Cards {

/// Registers the reader of every card format built into the program with the card reader
/// factory. Called once by the program entry before it builds the card manager.
void registerReaders();

} // namespace Cards
