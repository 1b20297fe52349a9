// This computer's network interfaces.
#pragma once
