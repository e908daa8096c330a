// Values the removers need that are ours to choose rather than the families':
// texts a sample carries that we stand in for, and addresses a deployment
// sets. Each says why it is what it is.
#pragma once
